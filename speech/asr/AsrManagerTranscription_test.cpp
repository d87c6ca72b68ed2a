// Transcriptions end to end on a small v3 model set: tone bursts (one token each, see
// testing/ParakeetModelBuilder.h) through the single pass, the chunk processor and the
// disk-backed file route, with timings, confidences, merging, progress, cancellation and
// the temporary file's removal.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "speech/asr/ASRError.h"
#include "speech/asr/AsrManager.h"
#include "speech/asr/CancellationError.h"
#include "speech/asr/ChunkProcessor.h"
#include "speech/foundation/ArrayAudioSampleSource.h"
#include "testing/ParakeetModelBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using voxl::testing::ParakeetVersion;
using voxl::testing::ToneBurst;

// Runs full transcriptions on a small v3 model set loaded once per suite. The audio is made of
// one-frame tone bursts of 1280 samples (0.08 s at 16 kHz), each decoding to one token. Helpers
// build the bursts, the audio, the expected text and a 16 kHz float WAV, and expectBursts checks
// text, timings and confidence together. Each test points TMPDIR at an empty folder of its own, so
// after a file route that folder's emptiness shows the temporary file was removed.
// ChunkProcessor's chunkDecodedHook lets tests reorder chunk completion and request a stop
// mid-run.
constexpr int kFrame = 1280;

// Bursts of one frame every `spacing` frames, from frame 2 to a few frames before the end.
// Tokens cycle through ids whose duration bin (id mod 5) is 1, so each burst gives exactly one
// token on its frame; neighbours differ.
std::vector<ToneBurst> regularBursts(int totalFrames, int spacing = 7) {
  std::vector<ToneBurst> bursts;
  // Counts bursts so that ids cycle through 90 values: 11, 21, up to 901.
  int i = 0;
  // Bursts stop four frames before the end; for 300 frames and spacing 7 the frames are 2, 9, up
  // to 289, which makes 42 bursts.
  for (int frame = 2; frame + 4 < totalFrames; frame += spacing, ++i)
    bursts.push_back({.frame = frame, .frames = 1, .token = 11 + 10 * (i % 90)});
  return bursts;
}

std::vector<float> audioOf(const std::vector<ToneBurst>& bursts, std::int64_t samples) {
  // Rounds up: 240001 samples need 188 frames, and the resize below trims back to the exact count.
  const int frames = static_cast<int>((samples + kFrame - 1) / kFrame);
  std::vector<float> audio = voxl::testing::parakeetToneBursts(bursts, frames);
  audio.resize(static_cast<std::size_t>(samples));
  return audio;
}

std::string textOf(const std::vector<ToneBurst>& bursts) {
  std::string text;
  // Concatenates each burst's token text in burst order, which is frame order.
  for (const ToneBurst& b : bursts) text += voxl::testing::parakeetTokenText(b.token);
  // U+2581 is three bytes in UTF-8 and is replaced by one space; the search resumes at that space,
  // which cannot match again.
  for (std::size_t at = text.find("\u2581"); at != std::string::npos; at = text.find("\u2581", at))
    text.replace(at, 3, " ");
  // Drops the first character to match the trimmed transcript.
  return text.substr(1);
}

// Every burst became one token on its own frame, 0.08 s long, with the joint's 0.8.
void expectBursts(const ASRResult& result, const std::vector<ToneBurst>& bursts) {
  EXPECT_EQ(result.text, textOf(bursts));
  ASSERT_TRUE(result.tokenTimings);
  ASSERT_EQ(result.tokenTimings->size(), bursts.size());
  for (std::size_t i = 0; i < bursts.size(); ++i) {
    const TokenTiming& t = (*result.tokenTimings)[i];
    SCOPED_TRACE("burst at frame " + std::to_string(bursts[i].frame));
    EXPECT_EQ(t.tokenId, bursts[i].token);
    // Frame times are frame * 1280 / 16000 = frame * 0.08 s.
    EXPECT_NEAR(t.startTime, bursts[i].frame * 0.08, 1e-9);
    // Each token ends one frame after it starts.
    EXPECT_NEAR(t.endTime, bursts[i].frame * 0.08 + 0.08, 1e-9);
    EXPECT_FLOAT_EQ(t.confidence, 0.8f);
  }
  // A transcript without tokens gets 0.1 instead of the mean.
  EXPECT_NEAR(result.confidence, bursts.empty() ? 0.1f : 0.8f, 1e-5);
}

// 16 kHz mono float WAV.
void writeWav(const fs::path& path, const std::vector<float>& samples) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  // Four bytes per float sample.
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 4);
  out.write("RIFF", 4);
  // The RIFF size counts the 36 header bytes that follow it plus the data.
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(3);  // IEEE float
  u16(1);
  u32(16000);
  // Byte rate is 16000 samples * 4 bytes; block align 4 and 32 bits per sample follow.
  u32(64000);
  u16(4);
  u16(32);
  out.write("data", 4);
  u32(bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(bytes));
}

class AsrTranscription : public ::testing::Test {
 protected:
  // Loaded once for the whole suite; the raw pointers live until TearDownTestSuite.
  static void SetUpTestSuite() {
    modelsDir_ = new voxl::testing::TempDir();
    const auto folder = voxl::testing::writeParakeetRepository(modelsDir_->path(), {.version = ParakeetVersion::v3});
    models_ = new AsrModels(AsrModels::load(folder, std::nullopt, AsrModelVersion::v3));
  }
  static void TearDownTestSuite() {
    // The models are deleted before the folder they were loaded from.
    delete models_;
    delete modelsDir_;
  }
  void SetUp() override {
    // The disk route's temporary files land in a folder of the test's own.
    const char* old = std::getenv("TMPDIR");
    oldTmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    // Overwrites any existing TMPDIR for this test only.
    setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    // Restores or removes TMPDIR so later tests see the environment as before.
    if (oldTmpdir_) setenv("TMPDIR", oldTmpdir_->c_str(), 1);
    else unsetenv("TMPDIR");
  }
  // File-route tests check this after each run; input files live in files_, outside this folder.
  bool temporaryFolderEmpty() const { return fs::is_empty(tmp_.path()); }

  static std::unique_ptr<AsrManager> manager(int workers = 4) {
    // Only the worker count varies between tests.
    const ASRConfig config(16000, TdtConfig::defaultConfig(), 1024, workers);
    return std::make_unique<AsrManager>(config, *models_);
  }

  static voxl::testing::TempDir* modelsDir_;
  static AsrModels* models_;
  // The folder TMPDIR points at during the test.
  voxl::testing::TempDir tmp_;
  // Holds the test's input WAVs apart from tmp_, so they do not count against its emptiness.
  voxl::testing::TempDir files_;
  std::optional<std::string> oldTmpdir_;
};
voxl::testing::TempDir* AsrTranscription::modelsDir_ = nullptr;
AsrModels* AsrTranscription::models_ = nullptr;

TEST_F(AsrTranscription, samplesOfEveryLengthGiveTheirBurstsAtTheirTimes) {
  struct Case {
    std::int64_t samples;
    const char* route;
  };
  const Case cases[] = {
      {4800, "shortest single pass"},
      {32000, "short single pass"},
      {240000, "exactly one window"},
      {240001, "two chunks"},
      {444161, "three chunks, the last with 32001 own samples"},
      {16000 * 200, "several minutes"},
  };
  const auto recogniser = manager();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    // Whole frames only, so every burst lies inside the audio.
    const int frames = static_cast<int>(c.samples / kFrame);
    // 4800 samples are only three frames, too few for regularBursts' four-frame margin, so one
    // burst is placed at frame 1 by hand.
    const auto bursts = c.samples < 8000 ? std::vector<ToneBurst>{{1, 1, 21}} : regularBursts(frames);
    TdtDecoderState state(2);
    // A fresh state per case keeps the cases independent.
    const ASRResult result = recogniser->transcribe(audioOf(bursts, c.samples), state);
    expectBursts(result, bursts);
    EXPECT_DOUBLE_EQ(result.duration, static_cast<double>(c.samples) / 16000.0);
    // None of these routes fills performance metrics.
    EXPECT_FALSE(result.performanceMetrics);
  }
}

TEST_F(AsrTranscription, pcmBufferIsConvertedThenTranscribed) {
  const std::vector<ToneBurst> bursts = {{2, 1, 21}, {9, 1, 31}};
  const auto audio = audioOf(bursts, 32000);
  // A buffer with room for every sample; its frame length is set once it is filled.
  auto buffer = platform::media::PcmBuffer::make({}, static_cast<std::uint32_t>(audio.size()));
  ASSERT_TRUE(buffer);
  std::copy(audio.begin(), audio.end(), buffer->floatChannelData(0));
  // The frame length tells the converter how many samples are valid.
  buffer->setFrameLength(static_cast<std::uint32_t>(audio.size()));
  TdtDecoderState state(2);
  expectBursts(manager()->transcribe(*buffer, state), bursts);
}

TEST_F(AsrTranscription, tooShortOrWithoutModelsFails) {
  TdtDecoderState state(2);
  try {
    // One sample short of the 4800 that the shortest case above accepts.
    manager()->transcribe(std::vector<float>(4799, 0.0f), state);
    FAIL();
  } catch (const ASRError& e) {
    EXPECT_EQ(e.kind(), ASRError::Kind::invalidAudioData);
  }
  AsrManager empty;
  try {
    // 16000 samples are long enough, so the failure comes from the missing models.
    empty.transcribe(std::vector<float>(16000, 0.0f), state);
    FAIL();
  } catch (const ASRError& e) {
    EXPECT_EQ(e.kind(), ASRError::Kind::notInitialized);
  }
  // A file is converted before the availability check: a missing file reports itself.
  EXPECT_ANY_THROW(empty.transcribe(files_.path() / "missing.wav", state));
}

TEST_F(AsrTranscription, singlePassCarriesTheDecoderStateChunksLeaveItAlone) {
  const auto recogniser = manager();
  TdtDecoderState state(2);
  // The single pass leaves its last token, 21, in the state.
  recogniser->transcribe(audioOf({{2, 1, 21}}, 32000), state);
  EXPECT_EQ(state.lastToken, 21);
  // 300 frames are 384000 samples, more than one window, so this run is chunked; its last burst is
  // id 421, yet the state still holds 21.
  recogniser->transcribe(audioOf(regularBursts(300), 300 * kFrame), state);
  EXPECT_EQ(state.lastToken, 21);
}

TEST_F(AsrTranscription, chunksFinishingOutOfOrderMergeTheSame) {
  // 1000 frames * 1280 = 1280000 samples.
  const auto bursts = regularBursts(1000);  // 80 s: seven chunks
  const auto audio = audioOf(bursts, 1000 * kFrame);
  const auto recogniser = manager(4);

  const ArrayAudioSampleSource source(audio);
  // Default overlap arguments; the in-order result is the reference.
  ChunkProcessor inOrder(source, source.sampleCount());
  // An empty progress callback and no language hint.
  const ASRResult expected = inOrder.process(*recogniser, std::chrono::steady_clock::now(), {}, std::nullopt);
  expectBursts(expected, bursts);

  // Chunk 0 waits until chunks 1 to 3 have finished.
  ChunkProcessor reversed(source, source.sampleCount());
  std::mutex mutex;
  std::condition_variable changed;
  int finished = 0;
  std::vector<int> order;
  // Runs as each chunk finishes decoding, possibly on several worker threads, hence the lock.
  reversed.chunkDecodedHook = [&](int index) {
    std::unique_lock lock(mutex);
    // Chunk 0's worker waits until three other chunks have finished; with four workers those
    // chunks can run meanwhile.
    if (index == 0) changed.wait(lock, [&] { return finished >= 3; });
    order.push_back(index);
    ++finished;
    changed.notify_all();
  };
  const ASRResult result = reversed.process(*recogniser, std::chrono::steady_clock::now(), {}, std::nullopt);
  ASSERT_GE(order.size(), 4u);
  // The first chunk to finish was not chunk 0, so completion order differed from chunk order.
  EXPECT_NE(order.front(), 0);
  EXPECT_EQ(result.text, expected.text);
  // The merge does not depend on completion order: text and timings equal the in-order run.
  EXPECT_EQ(result.tokenTimings, expected.tokenTimings);
}

TEST_F(AsrTranscription, progressOfALongTranscription) {
  const auto recogniser = manager(2);
  // Taken before transcribing, so it receives the whole session.
  ProgressStream stream = recogniser->transcriptionProgressStream();
  TdtDecoderState state(2);
  // 960000 silent samples (60 s) are chunked and so report progress.
  recogniser->transcribe(audioOf({}, 960000), state);
  std::vector<double> values;
  while (auto v = stream.next()) values.push_back(*v);
  // Starts at 0, rises in steps of 206080 samples out of the 960000 total, and ends at 1.
  const std::vector<double> expected = {0.0, 238080.0 / 960000, 444160.0 / 960000, 650240.0 / 960000, 856320.0 / 960000,
                                        1.0};
  ASSERT_EQ(values.size(), expected.size());
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(values[i], expected[i], 1e-12);
}

TEST_F(AsrTranscription, cancellingStopsEveryChunk) {
  // 2000 frames are 2560000 samples, 160 s.
  const auto audio = audioOf(regularBursts(2000), 2000 * kFrame);
  const auto recogniser = manager(2);
  const ArrayAudioSampleSource source(audio);
  ChunkProcessor processor(source, source.sampleCount());
  std::stop_source stop;
  // Atomic because the hook runs on worker threads.
  std::atomic<int> decoded = 0;
  processor.chunkDecodedHook = [&](int index) {
    ++decoded;
    // The stop is requested from inside the run once chunk 1 has decoded.
    if (index == 1) stop.request_stop();
  };
  EXPECT_THROW(processor.process(*recogniser, std::chrono::steady_clock::now(), {}, std::nullopt, stop.get_token()),
               CancellationError);
  const int atReturn = decoded.load();
  EXPECT_LT(atReturn, 12);  // far from all 13 chunks
  // A short wait gives any chunk still running time to show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(decoded.load(), atReturn);  // nothing runs on after the call
}

TEST_F(AsrTranscription, filesTakeTheirRouteAndLeaveNoTemporaryFile) {
  struct Case {
    std::int64_t samples;
    bool streaming;
    const char* route;
  };
  const Case cases[] = {
      {16000 * 3, true, "short file in memory"},
      {480000, true, "exactly the threshold: in memory"},
      {480001, true, "one sample more: disk-backed"},
      {16000 * 150, true, "minutes, disk-backed"},
      {16000 * 40, false, "streaming off: in memory, chunked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    // Spacing 11 keeps bursts further apart than the default 7.
    const auto bursts = regularBursts(static_cast<int>(c.samples / kFrame), 11);
    const fs::path wav = files_.path() / "audio.wav";
    writeWav(wav, audioOf(bursts, c.samples));
    // The fifth argument switches streaming, and with it the disk route, on or off.
    const ASRConfig config(16000, TdtConfig::defaultConfig(), 1024, 3, c.streaming);
    AsrManager recogniser(config, *models_);
    TdtDecoderState state(2);
    expectBursts(recogniser.transcribe(wav, state), bursts);
    // Checked after every case, whatever the route.
    EXPECT_TRUE(temporaryFolderEmpty());
  }
}

TEST_F(AsrTranscription, diskRouteRemovesItsFileOnEveryFailure) {
  const auto recogniser = manager(2);
  TdtDecoderState state(2);

  const fs::path tooShort = files_.path() / "short.wav";
  // 4000 samples are below the 4800 minimum, so the route fails after its temporary file exists.
  writeWav(tooShort, std::vector<float>(4000, 0.1f));
  try {
    recogniser->transcribeDiskBacked(tooShort, state);
    FAIL();
  } catch (const ASRError& e) {
    EXPECT_EQ(e.kind(), ASRError::Kind::invalidAudioData);
  }
  EXPECT_TRUE(temporaryFolderEmpty());

  const fs::path broken = files_.path() / "broken.wav";
  // Not a valid WAV, so the source factory fails.
  std::ofstream(broken) << "RIFF not really";
  EXPECT_ANY_THROW(recogniser->transcribeDiskBacked(broken, state));
  EXPECT_TRUE(temporaryFolderEmpty());

  const fs::path longFile = files_.path() / "long.wav";
  // 600 frames are 768000 samples, 48 s.
  writeWav(longFile, audioOf(regularBursts(600), 600 * kFrame));
  std::stop_source stop;
  stop.request_stop();
  // Cancelled from the start; the folder must still be empty afterwards.
  EXPECT_THROW(recogniser->transcribe(longFile, state, std::nullopt, stop.get_token()), CancellationError);
  EXPECT_TRUE(temporaryFolderEmpty());
}

}  // namespace
}  // namespace VoxLattice
