/*
 * Tests for StreamingEouAsrManager run against fake model folders written by the test builders,
 * whose models behave according to EouFolderOptions. The Engine fixture loads such a folder and
 * records every partial and end-of-utterance callback in order. Tone-burst audio places chosen
 * tokens at chosen encoder frames, so each test can predict which chunk emits which token. The
 * tests cover the per-size chunk settings, how encoder caches are carried and restored, draining
 * and overlap, callback timing and debounce, finish(), failure handling, silence injection,
 * re-entrant callbacks, and loading from the default folder or the model hub.
 */
#include "speech/asr-streaming/StreamingEouAsrManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/ml/MLError.h"
#include "speech/asr-streaming/RnntDecoderError.h"
#include "speech/asr/ASRError.h"
#include "speech/foundation/AudioMelSpectrogram.h"
#include "testing/FakeHubEnvironment.h"
#include "testing/FakeModelHub.h"
#include "testing/MonoBuffer.h"
#include "testing/ParakeetEouModelBuilder.h"
#include "testing/ParakeetModelBuilder.h"
#include "testing/ScopedEnvironment.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using voxl::testing::monoBuffer;

namespace fs = std::filesystem;
using platform::ml::MLMultiArray;
using voxl::testing::EouFolderOptions;
using voxl::testing::TempDir;
using voxl::testing::ToneBurst;

// 1280 samples at 16 kHz is 80 ms; it equals shiftSamples() for ms160, so one frame of extra audio
// makes exactly one more ms160 chunk.
constexpr int kFrame = 1280;  // samples per encoder frame

// The transcript of tone tokens: the vocabulary's pieces without their word marks.
std::string textOf(const std::vector<int>& tokens) {
  // The engine's transcripts compare equal to this string, so the expected text is the pieces in
  // order, separated by single spaces.
  std::string text;
  for (int token : tokens) {
    if (!text.empty()) text += " ";
    text += voxl::testing::parakeetTokenText(token).substr(3);  // drop "\u2581" (3 bytes)
  }
  return text;
}

// Every element of an array, as doubles.
std::vector<double> valuesOf(const MLMultiArray& array) {
  // Reads through linear indices, so arrays compare by their elements in storage order whatever
  // their shape.
  std::vector<double> values(static_cast<std::size_t>(array.count()));
  for (std::int64_t i = 0; i < array.count(); ++i) values[static_cast<std::size_t>(i)] = array.value(i);
  return values;
}

// Exact comparison; an array with no elements counts as all equal.
bool allEqual(const MLMultiArray& array, double value) {
  for (std::int64_t i = 0; i < array.count(); ++i)
    if (array.value(i) != value) return false;
  return true;
}

// The callbacks capture this, so an Engine must stay where it was built. dir is declared first, so
// it is destroyed after the engine and the model folder outlives it.
struct Engine {
  TempDir dir;
  fs::path folder;
  std::shared_ptr<StreamingEouAsrManager> engine;
  std::vector<std::string> partials;
  std::vector<std::string> eous;

  explicit Engine(StreamingChunkSize size = StreamingChunkSize::ms160, const EouFolderOptions& options = {},
                  int debounceMs = 1280, bool debugFeatures = false) {
    // The options change how the fake encoder and joint behave, for example which outputs they
    // omit or the code on which they fail.
    folder = voxl::testing::writeParakeetEouFolder(dir.path() / "models", options);
    engine =
        std::make_shared<StreamingEouAsrManager>(platform::ml::MLModelConfiguration{}, size, debounceMs, debugFeatures);
    // Loading also starts a fresh stream state, so every test begins with zero caches and a blank
    // decoder.
    engine->loadModels(folder);
    engine->setPartialCallback([this](const std::string& text) { partials.push_back(text); });
    engine->setEouCallback([this](const std::string& text) { eous.push_back(text); });
  }
  // Only buffers the samples; nothing is decoded until processBufferedAudio(), process() or
  // finish().
  void append(const std::vector<float>& samples) { engine->appendAudio(monoBuffer(samples)); }
};

TEST(StreamingChunkSize, settingsAndDisplayName) {
  struct Case {
    StreamingChunkSize size;
    int chunkSamples, melFrames, durationMs, validOutputLen, shiftSamples, preCacheSize;
    const char* subdirectory;
    const char* displayName;
  };
  // ms320 is the odd size: its chunk is 10080 samples (630 ms at 16 kHz) and it shifts by 5120
  // (320 ms), so its display name reads 630. ms160 shifts by half a chunk, while ms1280 shifts by
  // a whole chunk and keeps no overlap.
  const Case cases[] = {
      {StreamingChunkSize::ms160, 2560, 17, 160, 2, 1280, 16, "160ms", "Parakeet EOU 120M (160ms)"},
      {StreamingChunkSize::ms320, 10080, 64, 630, 4, 5120, 9, "320ms", "Parakeet EOU 120M (630ms)"},
      {StreamingChunkSize::ms1280, 20480, 129, 1280, 16, 20480, 16, "1280ms", "Parakeet EOU 120M (1280ms)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subdirectory);
    EXPECT_EQ(chunkSamples(c.size), c.chunkSamples);
    EXPECT_EQ(melFrames(c.size), c.melFrames);
    EXPECT_EQ(durationMs(c.size), c.durationMs);
    EXPECT_EQ(validOutputLen(c.size), c.validOutputLen);
    EXPECT_EQ(shiftSamples(c.size), c.shiftSamples);
    EXPECT_EQ(preCacheSize(c.size), c.preCacheSize);
    EXPECT_EQ(modelSubdirectory(c.size), c.subdirectory);
    // The repository's folder name already starts with "parakeet-eou-streaming/", which is why
    // that segment appears twice below the default cache directory.
    EXPECT_EQ(folderName(modelRepo(c.size)), std::string("parakeet-eou-streaming/") + c.subdirectory);
    EXPECT_EQ(StreamingEouAsrManager({}, c.size).displayName(), c.displayName);
    // A whole chunk's mel has melFrames frames.
    AudioMelSpectrogram mel;
    // Ties the table to the mel front end: a full chunk of samples must yield exactly the frame
    // count the settings give for that size.
    EXPECT_EQ(mel.computeFlat(std::vector<float>(static_cast<std::size_t>(c.chunkSamples), 0.1f)).numFrames,
              c.melFrames);
  }
}

TEST(StreamingEouAsrManager, loadingStartsFreshEncoderState) {
  Engine e;
  const auto state = e.engine->encoderState();
  ASSERT_TRUE(state.preCache && state.cacheLastChannel && state.cacheLastTime && state.cacheLastChannelLen);
  // 128 is the number of mel bands and 16 is preCacheSize() for ms160.
  EXPECT_EQ(state.preCache->shape(), (std::vector<std::int64_t>{1, 128, 16}));
  EXPECT_EQ(state.cacheLastChannel->shape(), (std::vector<std::int64_t>{17, 1, 70, 512}));
  EXPECT_EQ(state.cacheLastTime->shape(), (std::vector<std::int64_t>{17, 1, 512, 8}));
  EXPECT_EQ(state.cacheLastChannelLen->shape(), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(state.cacheLastChannelLen->dataType(), platform::ml::MLMultiArrayDataType::int32);
  EXPECT_EQ(state.preCache->dataType(), platform::ml::MLMultiArrayDataType::float32);
  // A fresh state is all zeros, the length cache included.
  for (const auto* array :
       {&*state.preCache, &*state.cacheLastChannel, &*state.cacheLastTime, &*state.cacheLastChannelLen})
    EXPECT_TRUE(allEqual(*array, 0.0));
}

TEST(StreamingEouAsrManager, chunkFeedsTheMelAndCarriesTheCaches) {
  // debugFeatures keeps each chunk's mel, so saveDebugFeatures() can show exactly what was fed to
  // the encoder.
  Engine e(StreamingChunkSize::ms160, {}, 1280, /*debugFeatures=*/true);
  const auto audio = voxl::testing::eouToneBursts({{.frame = 0, .frames = 2, .token = 3}}, 2);
  e.append(audio);
  e.engine->processBufferedAudio();

  // The chunk's mel is the front end's, previous sample 0, mel-major [128, 17].
  AudioMelSpectrogram reference;
  // Two frames of audio are exactly one ms160 chunk, 2560 samples. The second argument sets the
  // pre-emphasis history to 0, as at the start of a stream.
  const auto expected = reference.computeFlat(audio, 0.0f);
  ASSERT_EQ(expected.numFrames, 17);
  TempDir out;
  e.engine->saveDebugFeatures(out.path() / "features.json");
  std::ifstream in(out.path() / "features.json");
  const auto json = nlohmann::json::parse(in);
  ASSERT_EQ(json["count"].get<std::size_t>(), expected.mel.size());
  const auto features = json["mel_features"].get<std::vector<float>>();
  EXPECT_EQ(features, expected.mel);

  // The outputs replaced the caches: the last 16 mel frames, and every cache + 1.
  const auto state = e.engine->encoderState();
  // In mel-major order, band b and frame f sit at b x 17 + f. Frames 1 through 16 are the last
  // preCacheSize() frames, so the new pre-cache drops frame 0 of each band.
  std::vector<double> lastFrames;
  for (int band = 0; band < 128; ++band)
    for (int frame = 1; frame < 17; ++frame)
      lastFrames.push_back(expected.mel[static_cast<std::size_t>(band * 17 + frame)]);
  EXPECT_EQ(valuesOf(*state.preCache), lastFrames);
  // The fake encoder returns every cache input plus one, so after one chunk each of these caches
  // holds 1.
  EXPECT_TRUE(allEqual(*state.cacheLastChannel, 1.0));
  EXPECT_TRUE(allEqual(*state.cacheLastTime, 1.0));
  EXPECT_TRUE(allEqual(*state.cacheLastChannelLen, 1.0));
  EXPECT_EQ(e.engine->accumulatedTokenIds(), (std::vector<int>{3}));

  // A reset starts the encoder state again and clears the kept features.
  e.engine->reset();
  // reset() sets the caches back to zero and, as the next lines show, empties the kept debug
  // features too.
  const auto fresh = e.engine->encoderState();
  EXPECT_TRUE(allEqual(*fresh.cacheLastChannel, 0.0));
  EXPECT_TRUE(allEqual(*fresh.cacheLastChannelLen, 0.0));
  e.engine->saveDebugFeatures(out.path() / "features.json");
  std::ifstream again(out.path() / "features.json");
  const auto cleared = nlohmann::json::parse(again);
  EXPECT_EQ(cleared["count"], 0);
  EXPECT_TRUE(cleared["mel_features"].empty());
}

TEST(StreamingEouAsrManager, drainsWholeChunksAndKeepsTheOverlap) {
  struct Case {
    std::size_t samples;
    int chunks;
    std::size_t left;
  };
  // 2559 samples are one short of a chunk, so nothing runs. 2560 samples make one chunk, which
  // advances by 1280 and keeps 1280 as overlap. 3840 samples make chunks at 0 and 1280, again
  // leaving 1280.
  const Case cases[] = {{2559, 0, 2559}, {2560, 1, 1280}, {3840, 2, 1280}};
  Engine e;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    // reset() clears the counters and the pending audio, so each case starts from zero.
    e.engine->reset();
    e.append(std::vector<float>(c.samples, 0.0f));
    e.engine->processBufferedAudio();
    EXPECT_EQ(e.engine->processedChunks(), c.chunks);
    EXPECT_EQ(e.engine->pendingSampleCount(), c.left);
    // totalSamplesProcessed grows by the shift per chunk, not by the chunk length.
    EXPECT_EQ(e.engine->totalSamplesProcessed(), c.chunks * 1280);
  }
}

TEST(StreamingEouAsrManager, partialCallbackGetsTheWholeTranscriptOnChunksWithTokens) {
  Engine e;
  // Bursts of three tokens, then silence; ms160 chunks decode frames (c, c + 1).
  e.append(voxl::testing::eouToneBursts({{.frame = 0, .frames = 2, .token = 5},
                                         {.frame = 2, .frames = 2, .token = 9},
                                         {.frame = 4, .frames = 2, .token = 13}},
                                        8));
  // process() always returns the empty text; the transcript arrives through the callbacks.
  EXPECT_EQ(e.engine->process(monoBuffer({})), "");
  // Eight frames (10240 samples) give (10240 - 2560) / 1280 + 1 = 7 chunks, but only the three
  // chunks that add a token call back, and each call gets the whole transcript so far.
  EXPECT_EQ(e.partials, (std::vector<std::string>{textOf({5}), textOf({5, 9}), textOf({5, 9, 13})}));
  EXPECT_EQ(e.engine->getPartialTranscript(), textOf({5, 9, 13}));
  EXPECT_EQ(e.engine->processedChunks(), 7);
}

// A run of ms160 chunks: speech in the first frames, then `silentFrames` of silence.
TEST(StreamingEouAsrManager, debounceConfirmsOnceAfterSeventeenEouOnlyChunks) {
  Engine e;
  // Chunk 0 emits token 5 at frame 0; chunk 1 (frames 1, 2) meets silence after speech:
  // the first EOU-only chunk. Sixteen of them give 0 ... 1200 ms.
  e.append(voxl::testing::eouToneBursts({{.frame = 0, .frames = 2, .token = 5}}, 18));
  e.engine->processBufferedAudio();
  EXPECT_EQ(e.engine->processedChunks(), 17);
  EXPECT_TRUE(e.eous.empty());
  EXPECT_FALSE(e.engine->eouDetected());
  // The seventeenth confirms at 1280 ms.
  e.append(std::vector<float>(kFrame, 0.0f));
  e.engine->processBufferedAudio();
  EXPECT_TRUE(e.engine->eouDetected());
  EXPECT_EQ(e.eous, (std::vector<std::string>{textOf({5})}));
  // Later runs give no second callback until reset().
  e.append(voxl::testing::eouToneBursts({{.frame = 0, .frames = 2, .token = 7}}, 40));
  e.engine->processBufferedAudio();
  EXPECT_EQ(e.eous.size(), 1u);
  EXPECT_EQ(e.engine->getPartialTranscript(), textOf({5, 7}));
  e.engine->reset();
  // reset() clears the confirmed flag, so a later utterance can be confirmed again.
  EXPECT_FALSE(e.engine->eouDetected());
}

TEST(StreamingEouAsrManager, chunkWithTokensRestartsTheDebounce) {
  Engine e;
  // Ten EOU-only chunks, then a word, then sixteen more EOU-only chunks: no confirmation
  // (the candidate restarted), the seventeenth after the word confirms.
  e.append(voxl::testing::eouToneBursts({{.frame = 0, .frames = 1, .token = 5}, {.frame = 12, .frames = 1, .token = 9}},
                                        30));
  e.engine->processBufferedAudio();
  EXPECT_TRUE(e.eous.empty());
  e.append(std::vector<float>(kFrame, 0.0f));
  e.engine->processBufferedAudio();
  EXPECT_EQ(e.eous, (std::vector<std::string>{textOf({5, 9})}));
}

TEST(StreamingEouAsrManager, debounceZeroConfirmsTheFirstEouOnlyChunk) {
  // With a debounce of 0, no elapsed time is needed, so the first EOU-only chunk confirms.
  Engine e(StreamingChunkSize::ms160, {}, 0);
  // Three frames give two chunks: chunk 0 holds the word and chunk 1 is the first EOU-only chunk.
  e.append(voxl::testing::eouToneBursts({{.frame = 0, .frames = 2, .token = 5}}, 3));
  e.engine->processBufferedAudio();
  EXPECT_EQ(e.engine->processedChunks(), 2);
  EXPECT_EQ(e.eous, (std::vector<std::string>{textOf({5})}));
}

TEST(StreamingEouAsrManager, burstsThenSilenceGiveTheTextAndOneEndOfUtterance) {
  struct Case {
    StreamingChunkSize size;
    int silentFrames;  // enough for the default debounce of 1280 ms
  };
  // ms160 confirms on the 17th EOU-only chunk (1.5 s of silence suffice); ms320 on the
  // 5th; ms1280 on the 2nd after the chunk that held the words.
  const Case cases[] = {
      {StreamingChunkSize::ms160, 19}, {StreamingChunkSize::ms320, 26}, {StreamingChunkSize::ms1280, 42}};
  for (const Case& c : cases) {
    SCOPED_TRACE(durationMs(c.size));
    Engine e(c.size);
    e.append(voxl::testing::eouToneBursts({{.frame = 0, .frames = 2, .token = 4},
                                           {.frame = 2, .frames = 2, .token = 8},
                                           {.frame = 4, .frames = 2, .token = 12}},
                                          6 + c.silentFrames));
    e.engine->processBufferedAudio();
    // finish() returns the same text the single end-of-utterance callback received.
    EXPECT_EQ(e.engine->finish(), textOf({4, 8, 12}));
    EXPECT_EQ(e.eous, (std::vector<std::string>{textOf({4, 8, 12})}));
    EXPECT_TRUE(e.engine->eouDetected());
  }
}

TEST(StreamingEouAsrManager, finishFlushesWhatIsPending) {
  {
    SCOPED_TRACE("100 samples: one chunk of 100 samples and zeros");
    Engine e(StreamingChunkSize::ms160, {}, 1280, /*debugFeatures=*/true);
    // 100 samples are far less than a chunk, so only finish() processes them, padded with zeros to
    // 2560.
    std::vector<float> pending(100, 0.3f);
    e.append(pending);
    EXPECT_EQ(e.engine->finish(), "");
    EXPECT_EQ(e.engine->processedChunks(), 1);
    EXPECT_EQ(e.engine->pendingSampleCount(), 0u);
    // Builds the padded chunk that finish() should have fed to the front end.
    pending.resize(2560, 0.0f);
    AudioMelSpectrogram reference;
    TempDir out;
    e.engine->saveDebugFeatures(out.path() / "features.json");
    std::ifstream in(out.path() / "features.json");
    EXPECT_EQ(nlohmann::json::parse(in)["mel_features"].get<std::vector<float>>(), reference.computeFlat(pending).mel);
  }
  {
    SCOPED_TRACE("nothing pending: only the transcript, cleared; twice gives the empty text");
    Engine e(StreamingChunkSize::ms1280);
    // For ms1280, 16 frames are 20480 samples, exactly one chunk. The shift equals the chunk, so
    // nothing is left pending.
    e.append(voxl::testing::eouToneBursts({{.frame = 0, .frames = 2, .token = 6}}, 16));
    e.engine->processBufferedAudio();
    ASSERT_EQ(e.engine->pendingSampleCount(), 0u);
    EXPECT_EQ(e.engine->finish(), textOf({6}));
    // With nothing pending, finish() runs no chunk and only hands over the transcript and clears
    // it; the second finish() therefore returns the empty text.
    EXPECT_EQ(e.engine->processedChunks(), 1);
    EXPECT_EQ(e.engine->finish(), "");
    EXPECT_EQ(e.engine->processedChunks(), 1);
  }
  {
    SCOPED_TRACE("more than a chunk appended without draining: every chunk is decoded");
    Engine e(StreamingChunkSize::ms1280);
    // 26 frames are 33280 samples. finish() drains the chunk at 0, which gives token 2, and pads
    // the remaining 12800 samples to a chunk, which gives token 10 at frame 16.
    e.append(voxl::testing::eouToneBursts(
        {{.frame = 0, .frames = 2, .token = 2}, {.frame = 16, .frames = 2, .token = 10}}, 26));
    EXPECT_EQ(e.engine->finish(), textOf({2, 10}));
    EXPECT_EQ(e.engine->processedChunks(), 2);
    EXPECT_EQ(e.engine->pendingSampleCount(), 0u);
    // The next utterance starts empty while the stream state carries on.
    EXPECT_EQ(e.engine->getPartialTranscript(), "");
    // The padded chunk counts a full shift. The counters survive finish(), while the transcript is
    // restarted.
    EXPECT_EQ(e.engine->totalSamplesProcessed(), 2 * 20480);
  }
}

TEST(StreamingEouAsrManager, worksWithoutModelsUntilAChunkMustBeProcessed) {
  StreamingEouAsrManager engine;
  // 100 samples are less than a chunk, so no model is needed yet.
  engine.appendAudio(monoBuffer(std::vector<float>(100, 0.0f)));
  EXPECT_NO_THROW(engine.processBufferedAudio());
  EXPECT_EQ(engine.getPartialTranscript(), "");
  try {
    engine.finish();
    ADD_FAILURE() << "no error";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
    EXPECT_STREQ(error.what(), "AsrManager not initialized. Call initialize() first.");
  }
  // The zero padding stays pending.
  EXPECT_EQ(engine.pendingSampleCount(), 2560u);
  // Now a whole chunk is pending, so processing it reports the missing models.
  EXPECT_THROW(engine.processBufferedAudio(), ASRError);
  EXPECT_EQ(engine.pendingSampleCount(), 2560u);
  engine.reset();
  // reset() drops the pending chunk, so finish() has nothing to process and returns the empty
  // text.
  EXPECT_EQ(engine.finish(), "");
}

TEST(StreamingEouAsrManager, cleanupReleasesTheModelsAndResetKeepsThem) {
  Engine e;
  e.append(voxl::testing::eouToneBursts({{.frame = 0, .frames = 2, .token = 7}}, 3));
  e.engine->processBufferedAudio();
  // reset() keeps the loaded models but clears the transcript, the counters and the pending audio.
  e.engine->reset();
  EXPECT_EQ(e.engine->getPartialTranscript(), "");
  EXPECT_EQ(e.engine->processedChunks(), 0);
  EXPECT_EQ(e.engine->pendingSampleCount(), 0u);
  // The decoder starts again from the blank: the same word is recognised again.
  e.append(voxl::testing::eouToneBursts({{.frame = 0, .frames = 2, .token = 7}}, 3));
  e.engine->processBufferedAudio();
  EXPECT_EQ(e.engine->getPartialTranscript(), textOf({7}));

  e.engine->cleanup();
  // cleanup() releases the models and the encoder state, and clears the transcript.
  EXPECT_FALSE(e.engine->encoderState().preCache);
  EXPECT_EQ(e.engine->getPartialTranscript(), "");
  e.append(std::vector<float>(2560, 0.0f));
  // The failed chunk remains pending, as a failed chunk always does.
  EXPECT_THROW(e.engine->processBufferedAudio(), ASRError);
  e.engine->loadModels(e.folder);
  // Drops the 2560 zeros still pending from the failed call, so the new burst starts at chunk 0.
  e.engine->reset();
  e.append(voxl::testing::eouToneBursts({{.frame = 0, .frames = 2, .token = 7}}, 3));
  e.engine->processBufferedAudio();
  EXPECT_EQ(e.engine->getPartialTranscript(), textOf({7}));
}

TEST(StreamingEouAsrManager, failedChunkLeavesTheStateOfAnUnbrokenRun) {
  // Chunk 1 (frames 16 ... 31) emits token 9 (advancing the decoder), then the joint fails
  // on code 16. Everything must be as after chunk 0 of an unbroken run, so that a retry of
  // the chunk, still pending, decodes from the right state.
  const auto audio = voxl::testing::eouToneBursts({{.frame = 0, .frames = 16, .token = 5},
                                                   {.frame = 16, .frames = 1, .token = 9},
                                                   {.frame = 17, .frames = 1, .token = 16}},
                                                  32);
  EouFolderOptions failing;
  failing.joint.failOnCode = 16;
  // For ms1280, the 32 frames make two chunks; the joint fails during the second.
  Engine e(StreamingChunkSize::ms1280, failing, 1280, /*debugFeatures=*/true);
  e.append(audio);
  EXPECT_THROW(e.engine->processBufferedAudio(), platform::ml::MLError);

  Engine reference(StreamingChunkSize::ms1280, {}, 1280, true);
  // The reference engine receives only the first chunk's 20480 samples: it is the unbroken run up
  // to just before the failure.
  reference.append(std::vector<float>(audio.begin(), audio.begin() + 20480));
  reference.engine->processBufferedAudio();

  EXPECT_EQ(e.engine->accumulatedTokenIds(), (std::vector<int>{5}));
  EXPECT_EQ(e.engine->processedChunks(), 1);
  EXPECT_EQ(e.engine->totalSamplesProcessed(), 20480);
  EXPECT_EQ(e.engine->pendingSampleCount(), 20480u);  // the failed chunk stays
  // The failed chunk delivered no partial, although it had already decoded token 9.
  EXPECT_EQ(e.partials, reference.partials);
  const auto state = e.engine->encoderState();
  const auto expected = reference.engine->encoderState();
  EXPECT_EQ(valuesOf(*state.preCache), valuesOf(*expected.preCache));
  EXPECT_TRUE(allEqual(*state.cacheLastChannel, 1.0));
  EXPECT_TRUE(allEqual(*state.cacheLastTime, 1.0));
  EXPECT_TRUE(allEqual(*state.cacheLastChannelLen, 1.0));
  const auto decoder = e.engine->decoderState();
  const auto expectedDecoder = reference.engine->decoderState();
  ASSERT_TRUE(decoder && expectedDecoder);
  EXPECT_EQ(decoder->lastToken, 5);
  EXPECT_EQ(decoder->lastToken, expectedDecoder->lastToken);
  // Even after the decoder has advanced to token 9, its LSTM state is back to the state it had
  // after chunk 0.
  EXPECT_EQ(valuesOf(decoder->hState), valuesOf(expectedDecoder->hState));
  EXPECT_EQ(valuesOf(decoder->cState), valuesOf(expectedDecoder->cState));
  TempDir out;
  e.engine->saveDebugFeatures(out.path() / "a.json");
  reference.engine->saveDebugFeatures(out.path() / "b.json");
  std::ifstream a(out.path() / "a.json"), b(out.path() / "b.json");
  // The failed chunk's mel is not kept among the debug features.
  EXPECT_EQ(nlohmann::json::parse(a), nlohmann::json::parse(b));

  // A retry fails the same way and changes nothing.
  EXPECT_THROW(e.engine->processBufferedAudio(), platform::ml::MLError);
  EXPECT_EQ(e.engine->accumulatedTokenIds(), (std::vector<int>{5}));
  EXPECT_EQ(e.engine->decoderState()->lastToken, 5);
}

TEST(StreamingEouAsrManager, badEncoderOutputsAreErrorsAndRestoreTheCaches) {
  struct Case {
    const char* name;
    EouFolderOptions options;
    std::string message;
  };
  // Each option breaks one output: the encoder omits encoded_output, the encoder returns a rank-2
  // encoded_output, or the joint returns a token_id with no elements.
  EouFolderOptions missing;
  missing.encoder.omitOutputs = {"encoded_output"};
  EouFolderOptions rank2;
  rank2.encoder.encodedRank2 = true;
  EouFolderOptions emptyToken;
  emptyToken.joint.emptyTokenId = true;
  const Case cases[] = {
      {"missing encoded_output", missing, "ASR processing failed: Missing encoder output"},
      {"rank-2 encoded_output", rank2,
       "ASR processing failed: Invalid encoder output encoded_output: expected float32 [1, D, T], got MLMultiArray "
       "float32 [4, 2] strides [2, 1]"},
      {"empty token_id", emptyToken, "RNNT decoder received an invalid output: token_id (no elements)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e(StreamingChunkSize::ms160, c.options);
    e.append(voxl::testing::eouToneBursts({{.frame = 0, .frames = 2, .token = 5}}, 2));
    try {
      e.engine->processBufferedAudio();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    const auto state = e.engine->encoderState();
    // The chunk's caches were rolled back: they are still the fresh zeros, the chunk is pending,
    // and no chunk was counted.
    EXPECT_TRUE(allEqual(*state.cacheLastChannel, 0.0));
    EXPECT_TRUE(allEqual(*state.cacheLastChannelLen, 0.0));
    EXPECT_EQ(e.engine->pendingSampleCount(), 2560u);
    EXPECT_EQ(e.engine->processedChunks(), 0);
  }
  // A model without cache outputs keeps the caches it was given.
  EouFolderOptions noCaches;
  // The encoder returns none of its cache outputs, yet decoding still succeeds.
  noCaches.encoder.omitOutputs = {"new_pre_cache", "new_cache_last_channel", "new_cache_last_time",
                                  "new_cache_last_channel_len"};
  Engine e(StreamingChunkSize::ms160, noCaches);
  e.append(voxl::testing::eouToneBursts({{.frame = 0, .frames = 2, .token = 5}}, 2));
  e.engine->processBufferedAudio();
  EXPECT_EQ(e.engine->getPartialTranscript(), textOf({5}));
  // The caches passed in are kept unchanged, so the length cache is still zero after the chunk.
  EXPECT_TRUE(allEqual(*e.engine->encoderState().cacheLastChannelLen, 0.0));
}

TEST(StreamingEouAsrManager, injectSilenceAppendsZerosAndRejectsBadDurations) {
  StreamingEouAsrManager engine;
  engine.injectSilence(0.5);
  // 0.5 x 16000 = 8000 zeros.
  EXPECT_EQ(engine.pendingSampleCount(), 8000u);
  engine.injectSilence(0.00001);
  // 0.00001 x 16000 = 0.16, which truncates to no samples at all.
  EXPECT_EQ(engine.pendingSampleCount(), 8000u);
  for (const double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e300}) {
    SCOPED_TRACE(bad);
    // 1e300 seconds is too long to hold. Every rejected duration leaves the pending audio
    // untouched.
    EXPECT_THROW(engine.injectSilence(bad), std::invalid_argument);
  }
  EXPECT_EQ(engine.pendingSampleCount(), 8000u);
}

TEST(StreamingEouAsrManager, callbacksMayCallBackIntoTheEngine) {
  // A debounce of 0 makes chunk 1 confirm, so both kinds of callback fire within a single drain.
  Engine e(StreamingChunkSize::ms160, {}, 0);
  std::vector<std::string> seen;
  e.engine->setPartialCallback([&](const std::string&) {
    seen.push_back(e.engine->getPartialTranscript());
    // Appending from inside the callback must not deadlock: the engine holds no lock while it
    // calls back.
    e.engine->appendAudio(monoBuffer({}));
  });
  e.engine->setEouCallback([&](const std::string& text) {
    seen.push_back("eou " + text);
    // The reset made from inside the callback runs after chunk 1 and clears the pending audio, so
    // the drain finds no further chunk.
    e.engine->reset();
  });
  e.append(voxl::testing::eouToneBursts({{.frame = 0, .frames = 2, .token = 5}}, 4));
  e.engine->processBufferedAudio();
  EXPECT_EQ(seen, (std::vector<std::string>{textOf({5}), "eou " + textOf({5})}));
  // The reset made in the callback emptied the pending audio: the drain stopped.
  EXPECT_EQ(e.engine->processedChunks(), 0);
  EXPECT_EQ(e.engine->pendingSampleCount(), 0u);
}

TEST(StreamingEouAsrManager, loadsFromTheDefaultFolder) {
  TempDir data;
  // XDG_DATA_HOME gives the data home under which the default cache directory lives.
  const voxl::testing::ScopedEnvironment env({{"XDG_DATA_HOME", data.path().string()}});
  EXPECT_EQ(StreamingEouAsrManager::defaultCacheDirectory(), data.path() / "VoxLattice/Models/parakeet-eou-streaming");
  // The chunk size's folder is the default directory plus folderName(modelRepo(ms320)), hence the
  // repeated segment.
  voxl::testing::writeParakeetEouFolder(data.path() /
                                        "VoxLattice/Models/parakeet-eou-streaming/parakeet-eou-streaming/320ms");
  StreamingEouAsrManager engine({}, StreamingChunkSize::ms320);
  engine.loadModels();
  // Eight frames are 10240 samples, enough for one ms320 chunk of 10080.
  engine.appendAudio(monoBuffer(voxl::testing::eouToneBursts({{.frame = 0, .frames = 2, .token = 11}}, 8)));
  engine.processBufferedAudio();
  EXPECT_EQ(engine.getPartialTranscript(), textOf({11}));
}

TEST(StreamingEouAsrManager, downloadsAMissingFolderFromTheModelHub) {
  voxl::testing::FakeModelHub hub;
  const voxl::testing::FakeHubEnvironment env(hub);
  TempDir built, cache;
  const auto folder = voxl::testing::writeParakeetEouFolder(built.path() / "1280ms");
  // Published under a "1280ms/" sub-folder of the repository, which the download must strip.
  voxl::testing::publishFolder(hub, "Orvellan/parakeet-realtime-eou-120m-coreml", folder, "1280ms/");
  int reports = 0;
  StreamingEouAsrManager engine({}, StreamingChunkSize::ms1280);
  // The given configuration replaces configuration(), and the progress handler counts the reports.
  engine.loadModels(cache.path(), platform::ml::MLModelConfiguration{platform::ml::MLComputeUnits::cpuOnly},
                    [&](const DownloadUtils::DownloadProgress&) { ++reports; });
  EXPECT_GT(reports, 0);
  EXPECT_EQ(engine.configuration().computeUnits, platform::ml::MLComputeUnits::cpuOnly);
  // The hub's sub-folder is stripped: the files sit in the chunk size's folder.
  EXPECT_TRUE(fs::exists(cache.path() / "parakeet-eou-streaming/1280ms/vocab.json"));
  EXPECT_TRUE(fs::exists(cache.path() / "parakeet-eou-streaming/1280ms/streaming_encoder.mlmodelc/model.onnx"));
  engine.appendAudio(monoBuffer(voxl::testing::eouToneBursts({{.frame = 0, .frames = 2, .token = 14}}, 16)));
  engine.processBufferedAudio();
  EXPECT_EQ(engine.getPartialTranscript(), textOf({14}));
  // A second load finds the folder complete and asks the hub nothing.
  hub.clearRequests();
  // No configuration this time, so cpuOnly stays. The folder is already complete, so no download
  // is needed.
  engine.loadModels(cache.path(), std::nullopt, {});
  EXPECT_EQ(hub.requestCount(), 0);
}

}  // namespace
}  // namespace VoxLattice
