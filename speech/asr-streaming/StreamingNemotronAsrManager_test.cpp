/*
 * Tests the streaming Nemotron engine against small generated model folders. The cases cover the
 * mel window and tail helpers, sizes read from the folder's metadata, greedy decoding across chunk
 * boundaries, the per-frame symbol cap, flushing by finish(), the need for loaded models, rollback
 * of the stream state after a failed chunk, metadata validation, and fetching one chunk size's
 * repository from a fake hub. Most cases build a NemotronEngine, append tone bursts and drain
 * them, then compare the transcript, the pending sample count and the streamState() snapshot.
 */
#include "speech/asr-streaming/StreamingNemotronAsrManager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/ml/MLError.h"
#include "speech/asr/ASRError.h"
#include "testing/FakeHubEnvironment.h"
#include "testing/FakeModelHub.h"
#include "testing/MonoBuffer.h"
#include "testing/NemotronModelBuilder.h"
#include "testing/ParakeetModelBuilder.h"
#include "testing/ScopedEnvironment.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using voxl::testing::monoBuffer;

namespace fs = std::filesystem;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using voxl::testing::NemotronModelSpec;
using voxl::testing::parakeetToneBursts;
using voxl::testing::TempDir;

// Samples per frame of the tone-burst audio, as the pending counts use it: a 1120 ms chunk of
// 17920 samples is 14 frames, and a 560 ms chunk of 8960 samples is 7.
constexpr int kNemotronFrame = 1280;

std::string nemotronText(const std::vector<int>& tokens) {
  std::string text;
  // Builds the expected transcript for a token list: the text parakeetTokenText gives each token,
  // less its first three characters, joined by single spaces, so a single token gives one piece
  // with no leading space.
  for (int token : tokens) text += (text.empty() ? "" : " ") + voxl::testing::parakeetTokenText(token).substr(3);
  return text;
}

std::vector<double> nemotronValues(const MLMultiArray& array) {
  std::vector<double> values;
  // Flattens an array in element order through value(i), so a [1, 2, 9] tail lists band 0's nine
  // frames and then band 1's.
  for (std::int64_t i = 0; i < array.count(); ++i) values.push_back(array.value(i));
  return values;
}

// A loaded engine over a freshly written folder that records every partial transcript the callback
// delivers.
struct NemotronEngine {
  TempDir dir;
  fs::path folder;
  std::shared_ptr<StreamingNemotronAsrManager> engine;
  std::vector<std::string> partials;

  explicit NemotronEngine(const NemotronModelSpec& layout = {}) {
    folder = voxl::testing::writeNemotronFolder(dir.path() / "models", layout);
    engine = std::make_shared<StreamingNemotronAsrManager>();
    engine->loadModels(folder);
    // The callback captures this, so a NemotronEngine must stay where it was built; a copy or move
    // would leave the engine appending to the original object's partials.
    engine->setPartialCallback([this](const std::string& text) { partials.push_back(text); });
  }
  void append(const std::vector<float>& samples) { engine->appendAudio(monoBuffer(samples)); }
};

TEST(StreamingNemotronAsrManager, buildsTheMelWindowAndTail) {
  NemotronStreamingConfig config;
  config.melFeatures = 2;
  // A preprocessor output of 113 frames: frame j holds j in band 0 and -j in band 1.
  MLMultiArray mel({1, 2, 113}, MLMultiArrayDataType::float32);
  for (int j = 0; j < 113; ++j) {
    mel.data<float>()[j] = static_cast<float>(j);
    mel.data<float>()[113 + j] = static_cast<float>(-j);
  }
  // With the default sizes the window is 121 columns and the cache slot is 9. No cache leaves
  // columns 0 to 8 zero, and min(121 - 9, 113) = 112 frames fill columns 9 to 120, so frame 112 is
  // left out of this window.
  const MLMultiArray first = StreamingNemotronAsrManager::prependMelCache(mel, std::nullopt, config);
  ASSERT_EQ(first.shape(), (std::vector<std::int64_t>{1, 2, 121}));
  for (int column = 0; column < 121; ++column) {
    const double expected = column < 9 ? 0.0 : column - 9;  // frames 0 ... 111 from column 9
    EXPECT_EQ(first.value(column), expected) << column;
    // Band 1 starts at flat index 121, one full band after band 0.
    EXPECT_EQ(first.value(121 + column), -expected) << column;
  }
  // The tail is the last min(113, 9) = 9 frames, 104 to 112, including frame 112 that the window
  // dropped.
  const MLMultiArray tail = StreamingNemotronAsrManager::extractMelCache(mel, config);
  ASSERT_EQ(tail.shape(), (std::vector<std::int64_t>{1, 2, 9}));
  EXPECT_EQ(nemotronValues(tail), (std::vector<double>{104, 105, 106, 107, 108, 109, 110, 111, 112,  //
                                                       -104, -105, -106, -107, -108, -109, -110, -111, -112}));
  // The next window starts with the tail.
  const MLMultiArray next = StreamingNemotronAsrManager::prependMelCache(mel, tail, config);
  EXPECT_EQ(next.value(0), 104.0);
  EXPECT_EQ(next.value(8), 112.0);
  // Column 9 holds frame 0 of the new mel again, whose band-0 value is 0, rather than padding.
  EXPECT_EQ(next.value(9), 0.0);
  // A short preprocessor output leaves the window's end at 0 and gives a short tail.
  MLMultiArray shortMel({1, 2, 5}, MLMultiArrayDataType::float32);
  shortMel.fill(3.0);
  const MLMultiArray shortWindow = StreamingNemotronAsrManager::prependMelCache(shortMel, std::nullopt, config);
  // Five frames fill columns 9 to 13 and columns 14 to 120 keep their zeros; the tail holds all 5
  // frames because 5 < 9.
  EXPECT_EQ(shortWindow.value(13), 3.0);
  EXPECT_EQ(shortWindow.value(14), 0.0);
  EXPECT_EQ(StreamingNemotronAsrManager::extractMelCache(shortMel, config).shape()[2], 5);
}

TEST(StreamingNemotronAsrManager, takesItsSizesFromTheFolderMetadata) {
  NemotronModelSpec layout;
  layout.chunkMelFrames = 56;
  layout.chunkMs = 560;
  layout.totalMelFrames = 65;  // 7 encoder frames per chunk
  NemotronEngine e(layout);
  // 560 ms at 16 samples per millisecond gives 8960 samples, half the default chunk.
  EXPECT_EQ(e.engine->config().chunkSamples(), 8960);
  EXPECT_EQ(e.engine->displayName(), "Nemotron 0.6B (560ms)");
  // Before any chunk the encoder cache length is 1, no mel tail exists yet and the last token is
  // the start value 1024.
  const auto fresh = e.engine->streamState();
  EXPECT_EQ(nemotronValues(*fresh.cacheLen), std::vector<double>{1});
  EXPECT_EQ(fresh.hState->shape(), (std::vector<std::int64_t>{2, 1, 8}));
  EXPECT_EQ(fresh.cacheChannel->shape(), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_FALSE(fresh.melCache);
  EXPECT_EQ(fresh.lastToken, 1024);

  // Eight frames are 10240 samples: one 8960-sample chunk runs and one 1280-sample frame stays
  // pending.
  e.append(parakeetToneBursts({{.frame = 2, .frames = 2, .token = 12}}, 8));
  e.engine->processBufferedAudio();
  EXPECT_EQ(e.engine->pendingSampleCount(), 8 * kNemotronFrame - 8960u);
  EXPECT_EQ(e.engine->getPartialTranscript(), nemotronText({12}));
  EXPECT_EQ(e.partials, (std::vector<std::string>{nemotronText({12})}));
  const auto state = e.engine->streamState();
  EXPECT_EQ(nemotronValues(*state.cacheLen), std::vector<double>{2});  // the encoder saw [1] and added 1
  EXPECT_EQ(state.lastToken, 12);
  // One emission advanced the state; the blank after it was discarded.
  EXPECT_EQ(nemotronValues(*state.hState), std::vector<double>(16, 1.0));
  // The tail keeps 9 mel frames across the 4 mel bands of this layout.
  EXPECT_EQ(state.melCache->shape(), (std::vector<std::int64_t>{1, 4, 9}));
}

TEST(StreamingNemotronAsrManager, recognisesBurstsAcrossChunks) {
  NemotronEngine e;  // 17920-sample chunks: 14 frames
  // Bursts at frames 1, 12 to 15, 20 and 30 over 31 frames. The chunks cover frames 0 to 13 and 14
  // to 27, so the 9 burst straddles the boundary, and frames 28 to 30, which hold the 3, stay
  // pending until finish().
  e.append(parakeetToneBursts({{.frame = 1, .frames = 2, .token = 7},
                               {.frame = 12, .frames = 4, .token = 9},
                               {.frame = 20, .frames = 2, .token = 7},
                               {.frame = 30, .frames = 1, .token = 3}},
                              31));
  e.engine->processBufferedAudio();
  // The second chunk continues with the decoder's last token: no second 9.
  EXPECT_EQ(e.partials, (std::vector<std::string>{nemotronText({7, 9}), nemotronText({7, 9, 7})}));
  // finish() pads the three pending frames to a chunk and adds the 3. It returns everything since
  // the stream began, then clears both the pending samples and the partial transcript.
  EXPECT_EQ(e.engine->finish(), nemotronText({7, 9, 7, 3}));
  EXPECT_EQ(e.engine->pendingSampleCount(), 0u);
  EXPECT_EQ(e.engine->getPartialTranscript(), "");
}

TEST(StreamingNemotronAsrManager, limitsSymbolsPerFrameToTen) {
  NemotronModelSpec layout;
  layout.neverBlankOnSound = true;
  NemotronEngine e(layout);
  // One frame of sound in a single 14-frame chunk; with neverBlankOnSound set, only the cap of ten
  // symbols ends that encoder frame.
  e.append(parakeetToneBursts({{.frame = 0, .frames = 1, .token = 5}}, 14));
  e.engine->processBufferedAudio();
  EXPECT_EQ(e.engine->accumulatedTokenIds(), std::vector<int>(10, 5));
  const auto state = e.engine->streamState();
  EXPECT_EQ(state.lastToken, 5);
  // Each emission advances the fake decoder state by one, so ten emissions give 10 in all 16
  // elements.
  EXPECT_EQ(nemotronValues(*state.hState), std::vector<double>(16, 10.0));
}

TEST(StreamingNemotronAsrManager, encoderWithoutFramesConsumesTheChunk) {
  NemotronModelSpec layout;
  layout.totalMelFrames = 16;  // (16 - 9) / 8 = 0 encoder frames
  layout.chunkMelFrames = 7;
  layout.decoderWithoutState = true;  // a decoder call would fail
  NemotronEngine e(layout);
  e.append(parakeetToneBursts({{.frame = 0, .frames = 1, .token = 5}}, 1));
  e.engine->processBufferedAudio();
  // Seven mel frames make a 1120-sample chunk here, so one 1280-sample frame leaves 160 samples
  // pending.
  EXPECT_EQ(e.engine->pendingSampleCount(), 1280u - 1120u);
  EXPECT_TRUE(e.engine->accumulatedTokenIds().empty());
  EXPECT_TRUE(e.partials.empty());
  const auto state = e.engine->streamState();
  EXPECT_EQ(state.lastToken, 1024);
  EXPECT_EQ(nemotronValues(*state.hState), std::vector<double>(16, 0.0));
  // The encoder still ran and advanced its cache length. With no encoder frames the decoder was
  // never called, so its state and the last token keep their start values.
  EXPECT_EQ(nemotronValues(*state.cacheLen), std::vector<double>{2});
}

TEST(StreamingNemotronAsrManager, finishFlushesWhatIsPending) {
  {
    SCOPED_TRACE("one sample: one padded chunk");
    NemotronEngine e;
    e.append({0.5f});
    // A single sample is padded to one chunk: one encoder call takes the cache length from 1 to 2,
    // and no token comes out.
    EXPECT_EQ(e.engine->finish(), "");
    EXPECT_EQ(e.engine->pendingSampleCount(), 0u);
    EXPECT_EQ(nemotronValues(*e.engine->streamState().cacheLen), std::vector<double>{2});
  }
  {
    SCOPED_TRACE("nothing pending: no model call, the transcript returned and cleared");
    NemotronEngine e;
    e.append(parakeetToneBursts({{.frame = 0, .frames = 2, .token = 4}}, 14));
    e.engine->processBufferedAudio();
    // finish() with nothing pending runs no chunk, so the cache length stays at the 2 of the
    // drained chunk; the second finish() returns empty because the first one cleared the
    // transcript.
    EXPECT_EQ(e.engine->finish(), nemotronText({4}));
    EXPECT_EQ(nemotronValues(*e.engine->streamState().cacheLen), std::vector<double>{2});
    EXPECT_EQ(e.engine->finish(), "");
  }
  {
    SCOPED_TRACE("more than a chunk appended without draining: every chunk is decoded");
    NemotronEngine e;
    // Eighteen frames are one whole chunk plus four frames. finish() drains the chunk and pads the
    // rest, so two encoder calls take the cache length to 3, and the 6 at frame 16 comes from the
    // padded chunk.
    e.append(parakeetToneBursts({{.frame = 0, .frames = 2, .token = 4}, {.frame = 16, .frames = 2, .token = 6}}, 18));
    EXPECT_EQ(e.engine->finish(), nemotronText({4, 6}));
    EXPECT_EQ(nemotronValues(*e.engine->streamState().cacheLen), std::vector<double>{3});
  }
}

TEST(StreamingNemotronAsrManager, needsItsModels) {
  StreamingNemotronAsrManager engine;
  // Without models, appending still buffers, and the name falls back to the 1120 ms default.
  engine.appendAudio(monoBuffer(std::vector<float>(100, 0.1f)));
  EXPECT_EQ(engine.getPartialTranscript(), "");
  EXPECT_EQ(engine.displayName(), "Nemotron 0.6B (1120ms)");
  // Each of the three calls must fail with notInitialized, process() even with an empty buffer,
  // and none of them may consume the 100 buffered samples.
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { engine.processBufferedAudio(); }, [&] { engine.finish(); }, [&] { engine.process(monoBuffer({})); }}) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
    }
  }
  EXPECT_EQ(engine.pendingSampleCount(), 100u);

  NemotronEngine e;
  // cleanup() drops the models and the stream arrays; loading the same folder again restores a
  // working engine.
  e.engine->cleanup();
  EXPECT_THROW(e.engine->processBufferedAudio(), ASRError);
  EXPECT_FALSE(e.engine->streamState().cacheChannel);
  e.engine->loadModels(e.folder);
  e.append(parakeetToneBursts({{.frame = 0, .frames = 2, .token = 4}}, 14));
  e.engine->processBufferedAudio();
  EXPECT_EQ(e.engine->getPartialTranscript(), nemotronText({4}));
  e.engine->reset();
  EXPECT_EQ(e.engine->getPartialTranscript(), "");
  // reset() clears the transcript and restarts the encoder cache length at 1.
  EXPECT_EQ(nemotronValues(*e.engine->streamState().cacheLen), std::vector<double>{1});
  // Less than a chunk: nothing runs, the samples wait.
  EXPECT_EQ(e.engine->process(monoBuffer(std::vector<float>(100, 0.1f))), "");
  EXPECT_EQ(e.engine->pendingSampleCount(), 100u);
  EXPECT_EQ(nemotronValues(*e.engine->streamState().cacheLen), std::vector<double>{1});
}

TEST(StreamingNemotronAsrManager, failedChunkLeavesTheStateAsBeforeIt) {
  {
    SCOPED_TRACE("a decoding failure after a token");
    NemotronModelSpec layout;
    // Token 16 makes the fake decoding fail, here in the second chunk after that chunk has already
    // emitted an 8.
    layout.failOnToken = 16;
    NemotronEngine e(layout);
    e.append(parakeetToneBursts({{.frame = 0, .frames = 2, .token = 4}}, 14));
    e.engine->processBufferedAudio();
    const auto before = e.engine->streamState();
    e.append(parakeetToneBursts({{.frame = 0, .frames = 1, .token = 8}, {.frame = 1, .frames = 1, .token = 16}}, 14));
    // The model failure surfaces as platform::ml::MLError.
    EXPECT_THROW(e.engine->processBufferedAudio(), platform::ml::MLError);
    EXPECT_EQ(e.engine->accumulatedTokenIds(), std::vector<int>{4});  // the 8 is not kept
    // The whole 14-frame chunk stays pending, and no second partial was delivered.
    EXPECT_EQ(e.engine->pendingSampleCount(), 17920u);
    EXPECT_EQ(e.partials.size(), 1u);
    const auto after = e.engine->streamState();
    EXPECT_EQ(after.lastToken, 4);
    EXPECT_EQ(nemotronValues(*after.hState), nemotronValues(*before.hState));
    // The encoder's step of the cache length from 2 to 3 is dropped along with the rest of the
    // failed chunk.
    EXPECT_EQ(nemotronValues(*after.cacheLen), std::vector<double>{2});
    EXPECT_EQ(nemotronValues(*after.cacheChannel), nemotronValues(*before.cacheChannel));
    EXPECT_EQ(nemotronValues(*after.melCache), nemotronValues(*before.melCache));
  }
  {
    SCOPED_TRACE("an encoder without \"encoded\"");
    NemotronModelSpec layout;
    // An output missing from the fake encoder is reported as an ASRError, and the chunk and cache
    // length stay as they were.
    layout.omitEncoderOutputs = {"encoded"};
    NemotronEngine e(layout);
    e.append(std::vector<float>(17920, 0.0f));
    try {
      e.engine->processBufferedAudio();
      ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
      EXPECT_STREQ(error.what(), "ASR processing failed: Encoder failed to produce output");
    }
    EXPECT_EQ(nemotronValues(*e.engine->streamState().cacheLen), std::vector<double>{1});
    EXPECT_EQ(e.engine->pendingSampleCount(), 17920u);
  }
}

TEST(StreamingNemotronAsrManager, decoderWithoutStateFails) {
  NemotronModelSpec layout;
  layout.decoderWithoutState = true;
  NemotronEngine e(layout);
  e.append(std::vector<float>(17920, 0.0f));
  try {
    e.engine->processBufferedAudio();
    ADD_FAILURE() << "no error";
  } catch (const ASRError& error) {
    EXPECT_STREQ(error.what(), "ASR processing failed: Decoder failed");
  }
  // The encoder succeeded before the decoder failed, yet its cache length and mel tail from this
  // chunk are discarded as well.
  EXPECT_EQ(e.engine->pendingSampleCount(), 17920u);
  EXPECT_EQ(nemotronValues(*e.engine->streamState().cacheLen), std::vector<double>{1});
  EXPECT_FALSE(e.engine->streamState().melCache);
}

TEST(StreamingNemotronAsrManager, badMetadataFailsTheLoadAndKeepsTheConfig) {
  TempDir dir;
  const auto folder = voxl::testing::writeNemotronFolder(dir.path(), {});
  // A zero chunk_mel_frames overwrites the generated metadata, so validation must reject the
  // folder.
  std::ofstream(folder / "metadata.json") << R"({"chunk_mel_frames": 0})";
  StreamingNemotronAsrManager engine;
  try {
    engine.loadModels(folder);
    ADD_FAILURE() << "no error";
  } catch (const ASRError& error) {
    EXPECT_STREQ(error.what(),
                 "ASR processing failed: Invalid metadata.json: \"chunk_mel_frames\" must be positive, got 0");
  }
  EXPECT_EQ(engine.config(), NemotronStreamingConfig{});
}

class NemotronDownload : public ::testing::Test {
 protected:
  // hub is declared before env, so it is constructed first and outlives env, which is built over
  // it.
  voxl::testing::FakeModelHub hub;
  voxl::testing::FakeHubEnvironment env{hub};
  TempDir built, cache;

  // The hub's repository holds the 560 ms folder under its sub-folder.
  void publish() {
    NemotronModelSpec layout;
    layout.chunkMelFrames = 56;
    layout.chunkMs = 560;
    layout.totalMelFrames = 65;
    const auto folder = voxl::testing::writeNemotronFolder(built.path() / "560ms", layout);
    // The repository stores the files under the nemotron_coreml_560ms/ prefix; the download tests
    // expect them directly in the local 560ms folder.
    voxl::testing::publishFolder(hub, std::string(remotePath(Repo::nemotronStreaming560)), folder,
                                 "nemotron_coreml_560ms/");
  }
};

TEST_F(NemotronDownload, fetchesTheRequestedSizeWithTheSubFolderStripped) {
  publish();
  StreamingNemotronAsrManager engine({}, NemotronChunkSize::ms560);
  // The local folder is nemotron-streaming/560ms under the given root, matching the chunk size
  // passed to the constructor.
  engine.loadModels(cache.path(), std::nullopt, {});
  const fs::path local = cache.path() / "nemotron-streaming/560ms";
  EXPECT_TRUE(fs::exists(local / "encoder/encoder_int8.mlmodelc/model.onnx"));
  EXPECT_TRUE(fs::exists(local / "metadata.json"));
  EXPECT_EQ(engine.displayName(), "Nemotron 0.6B (560ms)");
  // Seven frames are exactly one 560 ms chunk, so the 21 is decoded on the drain.
  engine.appendAudio(monoBuffer(parakeetToneBursts({{.frame = 0, .frames = 2, .token = 21}}, 7)));
  engine.processBufferedAudio();
  EXPECT_EQ(engine.getPartialTranscript(), nemotronText({21}));
}

TEST_F(NemotronDownload, repairsAFolderWithTheEncoderButNotTheRest) {
  publish();
  const fs::path local = cache.path() / "nemotron-streaming/560ms";
  // A folder that is complete except for tokenizer.json must count as missing and trigger a
  // download.
  voxl::testing::writeNemotronFolder(local, {});
  fs::remove(local / "tokenizer.json");
  StreamingNemotronAsrManager engine({}, NemotronChunkSize::ms560);
  engine.loadModels(cache.path(), std::nullopt, {});
  EXPECT_TRUE(fs::exists(local / "tokenizer.json"));
  EXPECT_GT(hub.requestCount(), 0);
}

}  // namespace
}  // namespace VoxLattice
