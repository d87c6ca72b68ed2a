#include "speech/asr-streaming/SlidingWindowAsrManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "speech/asr-streaming/SlidingWindowAsrError.h"
#include "speech/asr/ASRError.h"
#include "testing/MonoBuffer.h"
#include "testing/ParakeetModelBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using voxl::testing::monoBuffer;

namespace fs = std::filesystem;
using Update = SlidingWindowTranscriptionUpdate;
using voxl::testing::TempDir;

constexpr std::int64_t kWindowRate = 16000;
constexpr std::int64_t kWindowFrame = 1280;

std::string textOf(const std::vector<int>& tokens) {
  std::string text;
  for (int token : tokens) text += (text.empty() ? "" : " ") + voxl::testing::parakeetTokenText(token).substr(3);
  return text;
}

// A tone burst of `frames` encoder frames for `token`, starting at any sample.
void addBurst(std::vector<float>& audio, std::int64_t startSample, int token, int frames = 2) {
  const auto burst = voxl::testing::parakeetToneBursts({{.frame = 0, .frames = frames, .token = token}}, frames);
  std::copy(burst.begin(), burst.end(), audio.begin() + startSample);
}

// Streams audio[from, to) in buffers of one second.
void feed(SlidingWindowAsrManager& manager, const std::vector<float>& audio, std::int64_t from, std::int64_t to) {
  for (std::int64_t at = from; at < to; at += kWindowRate) {
    const std::int64_t end = std::min(to, at + kWindowRate);
    manager.streamAudio(monoBuffer(std::span(audio).subspan(at, end - at)));
  }
}

// The next update, or none after a generous wait (a hang shows as a failure, not a stall).
std::optional<Update> nextUpdate(SlidingWindowAsrManager::UpdateChannel& updates) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto update = updates.tryNext()) return update;
    if (updates.isEnded()) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

std::vector<Update> drain(SlidingWindowAsrManager::UpdateChannel& updates) {
  std::vector<Update> all;
  while (auto update = updates.tryNext()) all.push_back(std::move(*update));
  return all;
}

struct Recogniser {
  TempDir dir;
  std::shared_ptr<SlidingWindowAsrManager> manager;
  std::shared_ptr<SlidingWindowAsrManager::UpdateChannel> updates;

  // `prepare` may change the written repository before the models load.
  explicit Recogniser(const SlidingWindowAsrConfig& config, const std::function<void(const fs::path&)>& prepare = {},
                      bool start = true) {
    const fs::path repo = voxl::testing::writeParakeetRepository(dir.path());
    if (prepare) prepare(repo);
    manager = std::make_shared<SlidingWindowAsrManager>(config);
    manager->loadModels(AsrModels::load(repo, std::nullopt, AsrModelVersion::v3));
    if (start) manager->startStreaming(AudioSource::system);
    updates = manager->transcriptionUpdates();
  }
};

void limitAudioSignal(const fs::path& repo, const std::string& shapes) {
  std::ofstream(repo / "Preprocessor.mlmodelc" / "description.json")
      << R"({"inputs": {"audio_signal": )" << shapes << "}}";
}

TEST(SlidingWindowAsrConfig, presetsAndValidation) {
  const auto& d = SlidingWindowAsrConfig::defaultConfig();
  EXPECT_EQ(d.chunkSamples(), 240000);
  EXPECT_EQ(d.leftContextSamples(), 160000);
  EXPECT_EQ(d.confirmationThreshold, 0.85);
  const auto& s = SlidingWindowAsrConfig::streaming();
  EXPECT_EQ(s.maxWindowSamples(), 240000);
  EXPECT_EQ(s.confirmationThreshold, 0.8);
  const auto c = SlidingWindowAsrConfig::custom(1.5, 0.7);
  EXPECT_EQ(c.hypothesisChunkSeconds, 0.75);
  EXPECT_EQ(c.leftContextSeconds, 10.0);
  EXPECT_EQ(SlidingWindowAsrConfig::custom(4, 0.7).hypothesisChunkSeconds, 1.0);
  EXPECT_EQ(s.asrConfig().tdtConfig, TdtConfig::defaultConfig());
  TdtConfig tdt;
  tdt.maxSymbolsPerStep = 3;
  EXPECT_EQ(s.applying(tdt).asrConfig().tdtConfig.maxSymbolsPerStep, 3);
  EXPECT_EQ(s.asrConfig().streamingThreshold, 480000);
  // A window that starts at sample 80000 (62.5 frames) shifts its frames by 62.
  EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset({0, 3}, 80000), (std::vector<int>{62, 65}));

  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    SlidingWindowAsrConfig config;
    const char* message;  // empty: valid
  };
  const Case cases[] = {
      {SlidingWindowAsrConfig::defaultConfig(), ""},
      {SlidingWindowAsrConfig::custom(1.0 / 32000, 0.8),
       "Invalid configuration: chunkSeconds 3.125e-05 gives no sample per window"},
      {SlidingWindowAsrConfig::custom(0, 0.8), "Invalid configuration: chunkSeconds 0.0 gives no sample per window"},
      {SlidingWindowAsrConfig::custom(nan, 0.8), "Invalid configuration: chunkSeconds is nan"},
      {SlidingWindowAsrConfig::custom(11, std::numeric_limits<double>::infinity()),
       "Invalid configuration: confirmationThreshold is inf"},
      {{11, 1, -2, 2, 10, 0.8, std::nullopt}, "Invalid configuration: context seconds must not be negative"},
      {SlidingWindowAsrConfig::custom(1e9, 0.8), "Invalid configuration: a window of 1000000012.0 s is too long"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    if (*k.message == '\0') {
      EXPECT_NO_THROW(k.config.validate());
      continue;
    }
    try {
      k.config.validate();
      ADD_FAILURE() << "accepted";
    } catch (const SlidingWindowAsrError& error) {
      EXPECT_EQ(error.kind(), SlidingWindowAsrError::Kind::invalidConfiguration);
      EXPECT_STREQ(error.what(), k.message);
    }
  }
}

TEST(SlidingWindowAsrError, messages) {
  EXPECT_EQ(SlidingWindowAsrError::streamAlreadyExists(AudioSource::microphone).errorDescription(),
            "A stream already exists for source: microphone");
  EXPECT_EQ(SlidingWindowAsrError::modelProcessingFailed("x").errorDescription(), "Model processing failed: x");
  EXPECT_EQ(SlidingWindowAsrError::audioBufferProcessingFailed("x").errorDescription(),
            "Audio buffer processing failed: x");
  EXPECT_EQ(SlidingWindowAsrError::audioConversionFailed("x").errorDescription(), "Audio conversion failed: x");
  EXPECT_EQ(SlidingWindowAsrError::modelsNotLoaded().errorDescription(), "ASR models have not been loaded");
  EXPECT_EQ(SlidingWindowAsrError::bufferOverflow().errorDescription(), "Audio buffer overflow occurred");
}

TEST(SlidingWindowAsrManager, streamingDecodesEachWindowOnceItsRightContextArrives) {
  // The test joint's tokens come out just below 0.8: confirm from 0.75.
  SlidingWindowAsrConfig config = SlidingWindowAsrConfig::streaming();
  config.confirmationThreshold = 0.75;
  Recogniser r(config);
  std::vector<float> audio(35 * kWindowRate, 0.0f);
  addBurst(audio, 50 * kWindowFrame, 12);                    // 4.0 s: window 1 (0-13 s)
  addBurst(audio, 9 * kWindowRate + 75 * kWindowFrame, 22);  // 15.0 s on window 2's frames (it starts at 9 s)
  addBurst(audio, 325 * kWindowFrame, 32);                   // 26.0 s: window 3 (20-35 s)
  struct Step {
    std::int64_t until;  // audio received in total
    int token;
    double start;  // stream time of the token
    const char* confirmed;
    const char* volatileText;
  };
  // Window 2 starts at 112.5 frames: its frame 75 is stream frame 187 (14.96 s).
  const Step steps[] = {{13 * kWindowRate, 12, 4.0, "", "bc"},
                        {24 * kWindowRate, 22, 187 * 0.08, "bc", "cc"},
                        {35 * kWindowRate, 32, 26.0, "bc cc", "dc"}};
  std::int64_t received = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.until);
    feed(*r.manager, audio, received, step.until);
    received = step.until;
    const auto update = nextUpdate(*r.updates);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->text, textOf({step.token}));
    EXPECT_EQ(update->tokenIds, std::vector<int>{step.token});
    ASSERT_EQ(update->tokenTimings.size(), 1u);
    EXPECT_NEAR(update->tokenTimings[0].startTime, step.start, 1e-9);
    EXPECT_EQ(update->tokens(), std::vector<std::string>{" " + textOf({step.token})});
    EXPECT_TRUE(update->isConfirmed);  // with over 10 s received
    EXPECT_NEAR(update->confidence, 0.8f, 1e-6);
    EXPECT_EQ(r.manager->confirmedTranscript(), step.confirmed);
    EXPECT_EQ(r.manager->volatileTranscript(), step.volatileText);
  }
  // The rest (33-35 s) is one silent flush window: it replaces the volatile text, yet the
  // final text keeps every token.
  EXPECT_EQ(r.manager->finish(), "bc cc dc");
  const auto flushed = drain(*r.updates);
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(flushed[0].text, "");
  EXPECT_FALSE(flushed[0].isConfirmed);
  EXPECT_FLOAT_EQ(flushed[0].confidence, 0.1f);
  EXPECT_EQ(r.manager->volatileTranscript(), "");
  EXPECT_EQ(r.manager->confirmedTranscript(), "bc cc");
  EXPECT_EQ(r.manager->processedChunks(), 4);
  EXPECT_FALSE(r.updates->isEnded());  // finish() leaves the update stream open
}

TEST(SlidingWindowAsrManager, defaultFlushesTheRestInWholeCentresThenThePiece) {
  Recogniser r(SlidingWindowAsrConfig::defaultConfig());
  std::vector<float> audio(16 * kWindowRate, 0.0f);
  addBurst(audio, 40 * kWindowFrame, 42);                     // 3.2 s: first flush window (0-15 s)
  addBurst(audio, 5 * kWindowRate + 128 * kWindowFrame, 44);  // 15.24 s on the second one's frames (5-16 s)
  feed(*r.manager, audio, 0, std::ssize(audio));
  EXPECT_EQ(r.manager->finish(), "ec ee");
  const auto updates = drain(*r.updates);
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].tokenIds, std::vector<int>{42});
  EXPECT_NEAR(updates[0].tokenTimings.at(0).startTime, 3.2, 1e-9);
  EXPECT_EQ(updates[1].tokenIds, std::vector<int>{44});
  EXPECT_NEAR(updates[1].tokenTimings.at(0).startTime, (62 + 128) * 0.08, 1e-9);
  for (const Update& update : updates) EXPECT_FALSE(update.isConfirmed);  // 0.8 below 0.85
  EXPECT_EQ(r.manager->volatileTranscript(), "ee");
  EXPECT_EQ(r.manager->confirmedTranscript(), "");
}

TEST(SlidingWindowAsrManager, defaultDoesNotDecodeTheLeftContextAgain) {
  // Fourteen tokens in 8-12.5 s: window 1's centre, and window 2's left context (5-15 s),
  // more than the overlap removal looks at.
  Recogniser r(SlidingWindowAsrConfig::defaultConfig());
  std::vector<float> audio(32 * kWindowRate, 0.0f);
  std::vector<int> expected;
  for (int i = 0; i < 14; ++i) {
    addBurst(audio, (100 + 4 * i) * kWindowFrame, 102 + 2 * i);
    expected.push_back(102 + 2 * i);
  }
  addBurst(audio, 5 * kWindowRate + 190 * kWindowFrame, 200);  // 20.2 s on window 2's frames
  expected.push_back(200);
  feed(*r.manager, audio, 0, std::ssize(audio));
  EXPECT_EQ(r.manager->finish(), textOf(expected));
  const auto updates = drain(*r.updates);
  ASSERT_GE(updates.size(), 2u);
  EXPECT_EQ(updates[1].tokenIds, std::vector<int>{200});
}

TEST(SlidingWindowAsrManager, refusesUnusableSettingsAtStart) {
  struct Case {
    const char* name;
    SlidingWindowAsrConfig config;
    const char* shapes;  // the preprocessor's audio_signal constraint; empty: as written
    const char* message;
  };
  const Case cases[] = {
      {"27-s windows, 15-s passes", SlidingWindowAsrConfig::defaultConfig(),
       R"({"shapeRanges": [[1, 1], [1, 240000]]})",
       "Invalid configuration: windows of up to 432000 samples (27.0 s) do not fit the preprocessor's audio_signal "
       "input"},
      {"zero-sample chunk", SlidingWindowAsrConfig::custom(0.00001, 0.8), "",
       "Invalid configuration: chunkSeconds 1e-05 gives no sample per window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recogniser r(
        c.config,
        [&](const fs::path& repo) {
          if (*c.shapes) limitAudioSignal(repo, c.shapes);
        },
        false);
    try {
      r.manager->startStreaming(AudioSource::microphone);
      ADD_FAILURE() << "started";
    } catch (const SlidingWindowAsrError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  // 15-s windows fit 15-s passes.
  Recogniser fits(SlidingWindowAsrConfig::streaming(),
                  [](const fs::path& repo) { limitAudioSignal(repo, R"({"shapeRanges": [[1, 1], [1, 240000]]})"); });
  EXPECT_EQ(fits.manager->source(), AudioSource::system);

  SlidingWindowAsrManager bare(SlidingWindowAsrConfig::streaming());
  EXPECT_THROW(bare.startStreaming(AudioSource::microphone), ASRError);
  EXPECT_EQ(bare.finish(), "");  // never started: the (empty) transcripts
  EXPECT_THROW(fits.manager->startStreaming(AudioSource::microphone), SlidingWindowAsrError);  // one start only
}

TEST(SlidingWindowAsrManager, withoutAudioFinishesEmptyAndPublishesNothing) {
  // Models from a folder of the store that already holds them (nothing to fetch).
  TempDir dir;
  const fs::path repo = voxl::testing::writeParakeetRepository(dir.path());
  SlidingWindowAsrManager manager(SlidingWindowAsrConfig::streaming());
  manager.loadModels(repo);
  manager.startStreaming(AudioSource::microphone);
  auto updates = manager.transcriptionUpdates();
  EXPECT_EQ(manager.finish(), "");
  EXPECT_EQ(manager.processedChunks(), 0);
  EXPECT_TRUE(drain(*updates).empty());
}

TEST(SlidingWindowAsrManager, aFailingWindowResetsTheDecoderAndTheStreamGoesOn) {
  // The preprocessor takes 15-s and 27-s inputs only: window 1 (17 s) fails, window 2
  // (5-32 s) decodes from a fresh state.
  Recogniser r(SlidingWindowAsrConfig::defaultConfig(), [](const fs::path& repo) {
    limitAudioSignal(repo, R"({"enumeratedShapes": [[1, 240000], [1, 432000]]})");
  });
  std::vector<float> audio(32 * kWindowRate, 0.0f);
  addBurst(audio, 50 * kWindowFrame, 12);                      // 4 s: lost with window 1
  addBurst(audio, 5 * kWindowRate + 190 * kWindowFrame, 200);  // 20.2 s on window 2's frames
  feed(*r.manager, audio, 0, std::ssize(audio));
  const auto update = nextUpdate(*r.updates);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->tokenIds, std::vector<int>{200});
  EXPECT_EQ(r.manager->finish(), textOf({200}));
}

TEST(SlidingWindowAsrManager, finishReportsTheFailureWhenEveryWindowFailed) {
  // An encoder of the wrong width: every pass fails.
  Recogniser r(SlidingWindowAsrConfig::streaming(),
               [](const fs::path& repo) { voxl::testing::writeParakeetEncoder(repo, "Encoder", 512); });
  std::vector<float> audio(14 * kWindowRate, 0.0f);
  addBurst(audio, 50 * kWindowFrame, 12);
  feed(*r.manager, audio, 0, std::ssize(audio));
  try {
    r.manager->finish();
    ADD_FAILURE() << "finished";
  } catch (const SlidingWindowAsrError& error) {
    EXPECT_EQ(error.kind(), SlidingWindowAsrError::Kind::modelProcessingFailed);
    EXPECT_EQ(std::string(error.what()).rfind("Model processing failed: ", 0), 0u) << error.what();
  }
  EXPECT_TRUE(drain(*r.updates).empty());
}

TEST(SlidingWindowAsrManager, resetStartsTheStreamAgain) {
  Recogniser r(SlidingWindowAsrConfig::streaming());
  std::vector<float> first(13 * kWindowRate, 0.0f);
  addBurst(first, 50 * kWindowFrame, 12);
  feed(*r.manager, first, 0, std::ssize(first));
  ASSERT_TRUE(nextUpdate(*r.updates));
  r.manager->reset();
  EXPECT_EQ(r.manager->processedChunks(), 0);
  EXPECT_EQ(r.manager->volatileTranscript(), "");

  std::vector<float> second(13 * kWindowRate, 0.0f);
  addBurst(second, 25 * kWindowFrame, 12);  // the same token: a fresh decoder emits it again
  feed(*r.manager, second, 0, std::ssize(second));
  const auto update = nextUpdate(*r.updates);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->tokenIds, std::vector<int>{12});
  EXPECT_NEAR(update->tokenTimings.at(0).startTime, 2.0, 1e-9);  // stream time from 0 again
  EXPECT_EQ(r.manager->processedChunks(), 1);
  EXPECT_EQ(r.manager->finish(), "bc");
}

TEST(SlidingWindowAsrManager, updateStreamsEndAndDetachOnlyThemselves) {
  Recogniser r(SlidingWindowAsrConfig::streaming());
  auto first = r.updates;
  auto second = r.manager->transcriptionUpdates();
  EXPECT_TRUE(first->isEnded());  // replaced: its reader is not left waiting
  EXPECT_EQ(first->next(), std::nullopt);
  first->cancel();  // ending an old stream does not detach the current one
  std::vector<float> audio(13 * kWindowRate, 0.0f);
  addBurst(audio, 50 * kWindowFrame, 12);
  feed(*r.manager, audio, 0, std::ssize(audio));
  const auto update = nextUpdate(*second);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->tokenIds, std::vector<int>{12});

  // A reader that walks away detaches its stream; a later one receives again.
  second->cancel();
  auto third = r.manager->transcriptionUpdates();
  r.manager->cancel();  // ends the current stream
  EXPECT_TRUE(third->isEnded());
  EXPECT_EQ(third->next(), std::nullopt);
}

TEST(SlidingWindowAsrManager, cancelDropsTheWindowsStillQueued) {
  // Three windows' audio is queued before the recognition thread starts, so the
  // cancellation finds all of it waiting: the thread ends without decoding a window, and
  // nothing is published.
  Recogniser r(SlidingWindowAsrConfig::streaming(), {}, false);
  std::vector<float> audio(35 * kWindowRate, 0.0f);
  addBurst(audio, 50 * kWindowFrame, 12);
  feed(*r.manager, audio, 0, std::ssize(audio));
  r.manager->cancel();
  EXPECT_TRUE(r.updates->isEnded());
  r.manager->startStreaming(AudioSource::system);
  EXPECT_EQ(r.manager->finish(), "");  // once the thread has ended
  EXPECT_EQ(r.manager->processedChunks(), 0);
  EXPECT_EQ(r.manager->volatileTranscript(), "");
  EXPECT_TRUE(drain(*r.updates).empty());
}

TEST(SlidingWindowAsrManager, anUnheldRecogniserStopsItsThread) {
  // Destroying a started manager whose input never ended returns (its thread is stopped).
  auto r = std::make_unique<Recogniser>(SlidingWindowAsrConfig::streaming());
  std::vector<float> audio(5 * kWindowRate, 0.0f);
  feed(*r->manager, audio, 0, std::ssize(audio));
  auto updates = r->updates;
  r.reset();
  EXPECT_TRUE(updates->isEnded());
}

}  // namespace
}  // namespace VoxLattice
