// The inference pass over each model version's small set: decoder choice, blank ids and
// widths per version, the language hint, encoder inputs, frame limits and its errors.
#include <gtest/gtest.h>

#include "speech/asr/ASRError.h"
#include "speech/asr/AsrManager.h"
#include "speech/asr/CancellationError.h"
#include "speech/asr/MLArrayCache.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/ParakeetModelBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using voxl::testing::ParakeetVersion;

// Runs each model version's small set (v3, v2, tdtCtc110m and tdtJa) through
// executeMLInferenceWithTimings. The audio is synthetic tone bursts, each of which decodes to one
// known token on its own frame. The tests check that a version's own blank id, width and decoder
// layer count replace the default configuration's, and that only v3 lets an English hint change
// tokens. They check that a valid length or frame count cuts decoding short, and that an encoder
// may take a fallback input but fails with a listing when an input is in neither set. They also
// check that an empty manager, a CTC-only version and a stopped token each throw.
std::vector<float> window(const std::vector<voxl::testing::ToneBurst>& bursts) {
  // 188 frames of 1280 samples are 240640 samples, enough to place bursts anywhere in the window.
  auto audio = voxl::testing::parakeetToneBursts(bursts, 188);
  // Cutting the 640 samples past 240000 leaves exactly one input window, the {1, 240000} shape the
  // preprocessor input has.
  audio.resize(240000, 0.0f);
  return audio;
}

TEST(AsrManagerInference, eachVersionDecodesWithItsOwnBlankWidthAndHintRule) {
  struct Case {
    ParakeetVersion builder;
    AsrModelVersion version;
    std::vector<int> tokensWithEnglishHint;
  };
  // Odd ids are Cyrillic; only v3 applies the hint (its joint offers id + 1 as the next
  // choice). The default configuration's blank id 8192 and width 1024 must give way to each
  // version's own.
  const Case cases[] = {
      {ParakeetVersion::v3, AsrModelVersion::v3, {12, 22}},
      {ParakeetVersion::v2, AsrModelVersion::v2, {11, 21}},
      {ParakeetVersion::tdtCtc110m, AsrModelVersion::tdtCtc110m, {11, 21}},
      {ParakeetVersion::tdtJa, AsrModelVersion::tdtJa, {11, 21}},
  };
  voxl::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(caseName(c.version)));
    const auto folder = voxl::testing::writeParakeetRepository(dir.path(), {.version = c.builder});
    // With the default configuration, decoding the right ids shows that the loaded version's blank
    // id and width win over the configuration's.
    AsrManager manager(ASRConfig::defaultConfig(), AsrModels::load(folder, std::nullopt, c.version));
    const auto audio = window({{3, 1, 11}, {9, 1, 21}});
    // The layer count comes from the loaded decoder, so the state fits whichever version is
    // loaded; tdtCtc110m has one layer where the default has two.
    TdtDecoderState state(manager.decoderLayerCount());
    // A valid length of 20 * 1280 = 25600 samples limits decoding to 20 encoder frames, which
    // still covers the bursts at frames 3 and 9.
    const auto plain =
        manager.executeMLInferenceWithTimings(audio, 20 * 1280, std::nullopt, state, 0, true, 0, std::nullopt);
    EXPECT_EQ(plain.hypothesis.ySequence, (std::vector<int>{11, 21}));
    // Timestamps are burst frames, not sample offsets.
    EXPECT_EQ(plain.hypothesis.timestamps, (std::vector<int>{3, 9}));
    // 25600 / 1280 = 20, so the reported length follows the valid length rather than the whole
    // window.
    EXPECT_EQ(plain.encoderSequenceLength, 20);
    // The hinted pass must start from the same fresh state; the plain pass left 21 as its last
    // token.
    state.reset();
    const auto hinted =
        manager.executeMLInferenceWithTimings(audio, 20 * 1280, std::nullopt, state, 0, true, 0, Language::english);
    // v3 answers the hint with each Cyrillic id plus one; the other versions return the plain
    // pass's 11 and 21 unchanged.
    EXPECT_EQ(hinted.hypothesis.ySequence, c.tokensWithEnglishHint);
  }
}

TEST(AsrManagerInference, decodesOnlyTheFramesOfTheValidLength) {
  voxl::testing::TempDir dir;
  const auto folder = voxl::testing::writeParakeetRepository(dir.path(), {.version = ParakeetVersion::v3});
  AsrManager manager(ASRConfig::defaultConfig(), AsrModels::load(folder, std::nullopt, AsrModelVersion::v3));
  // Bursts at frames 50, 77 and 100 mark how far each limit lets decoding reach.
  const auto audio = window({{50, 1, 11}, {77, 1, 21}, {100, 1, 31}});
  struct Case {
    std::optional<int> originalLength, actualAudioFrames;
    std::vector<int> tokens;
  };
  // 79 frames reach frame 77 but not 100; no limit decodes the whole window and all three bursts;
  // 60 actual frames stop before 77.
  const Case cases[] = {
      {100000, std::nullopt, {11, 21}},  // ceil(100000 / 1280) = 79 frames
      {std::nullopt, std::nullopt, {11, 21, 31}},
      {std::nullopt, 60, {11}},
  };
  for (const Case& c : cases) {
    // A fresh state per case keeps one case's last token from shaping the next; two layers match
    // v3.
    TdtDecoderState state(2);
    EXPECT_EQ(manager
                  .executeMLInferenceWithTimings(audio, c.originalLength, c.actualAudioFrames, state, 0, true, 0,
                                                 std::nullopt)
                  .hypothesis.ySequence,
              c.tokens);
  }
  // The pooled input went back to the pool every time.
  const std::int64_t shape[] = {1, 240000};
  // The key is the shape and type of the preprocessor's audio_signal array, the one each pass
  // borrows from the shared cache.
  EXPECT_GE(sharedMLArrayCache().pooledCount(shape, platform::ml::MLMultiArrayDataType::float32), 1u);
}

TEST(AsrManagerInference, encoderInputsComeFromEitherFeatureSet) {
  voxl::testing::TempDir dir;
  const auto folder = voxl::testing::writeParakeetRepository(dir.path(), {.version = ParakeetVersion::v3});
  AsrModels models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3);
  // Builds a one-node encoder whose output is the mel input broadcast to the 1024-wide encoder
  // width and whose length is mel_length; only the name of the third input varies.
  const auto writeEncoder = [&](const std::string& name, const std::string& extraInput) {
    voxl::testing::SmallModel model;
    model.onnxText =
        "<ir_version: 8, opset_import: [\"\" : 17]>\n"
        "encoder (float[1, 1, F] mel, int32[1] mel_length, int32[1] " +
        extraInput +
        ") => (float[1, 1024, F] encoder, int32[1] encoder_length) {\n"
        "  encoder = Mul(mel, widen)\n  encoder_length = Identity(mel_length)\n}\n";
    // Multiplying by this all-ones {1, 1024, 1} tensor copies the single mel row across 1024
    // channels without changing its values.
    model.initializers.push_back({"widen", {1, 1024, 1}, std::vector<float>(1024, 1.0f), false});
    return platform::ml::MLModel::load(voxl::testing::writeModelFolder(dir.path(), name, model));
  };
  const auto audio = window({{3, 1, 11}});

  // audio_length is not among the available inputs but is one of the fallback inputs the error
  // below lists, so the manager can still fill it.
  models.encoder = writeEncoder("WithFallback", "audio_length");
  AsrManager withFallback(ASRConfig::defaultConfig(), models);
  TdtDecoderState state(2);
  // The lone burst at frame 3 still decodes to 11, so the encoder fed from the fallback input ran.
  EXPECT_EQ(withFallback.executeMLInferenceWithTimings(audio, 20 * 1280, std::nullopt, state, 0, true, 0, std::nullopt)
                .hypothesis.ySequence,
            std::vector<int>{11});

  // "extra" appears in neither the available nor the fallback list.
  models.encoder = writeEncoder("Missing", "extra");
  AsrManager missing(ASRConfig::defaultConfig(), models);
  try {
    missing.executeMLInferenceWithTimings(audio, std::nullopt, std::nullopt, state, 0, true, 0, std::nullopt);
    // Reached only if no exception escapes, which fails the test.
    FAIL();
  } catch (const ASRError& e) {
    // The message names the missing input and lists both the available and the fallback inputs.
    EXPECT_STREQ(e.what(),
                 "ASR processing failed: Missing required encoder input: extra. Available inputs: mel, mel_length, "
                 "fallback inputs: audio_length, audio_signal");
  }
}

TEST(AsrManagerInference, failures) {
  voxl::testing::TempDir dir;
  const auto folder = voxl::testing::writeParakeetRepository(dir.path(), {.version = ParakeetVersion::v3});
  // No bursts: every case here is about an error, not about tokens.
  const auto audio = window({});
  TdtDecoderState state(2);

  // A default-constructed manager holds no models, so the pass reports notInitialized.
  AsrManager empty;
  try {
    empty.executeMLInferenceWithTimings(audio, std::nullopt, std::nullopt, state, 0, true, 0, std::nullopt);
    FAIL();
  } catch (const ASRError& e) {
    EXPECT_EQ(e.kind(), ASRError::Kind::notInitialized);
  }

  AsrModels ctc = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3);
  // Only the version tag changes and the v3 files stay loaded, so the refusal comes from the
  // version alone.
  ctc.version = AsrModelVersion::ctcZhCn;
  AsrManager ctcManager(ASRConfig::defaultConfig(), ctc);
  try {
    ctcManager.executeMLInferenceWithTimings(audio, std::nullopt, std::nullopt, state, 0, true, 0, Language::english);
    FAIL();
  } catch (const ASRError& e) {
    EXPECT_STREQ(e.what(),
                 "ASR processing failed: CTC-only model .ctcZhCn does not support TDT decoding. Use CtcZhCnManager "
                 "instead.");
  }

  AsrManager manager(ASRConfig::defaultConfig(), AsrModels::load(folder, std::nullopt, AsrModelVersion::v3));
  std::stop_source stop;
  // The stop is requested before the call, so the pass sees cancellation from its start.
  stop.request_stop();
  EXPECT_THROW(manager.executeMLInferenceWithTimings(audio, std::nullopt, std::nullopt, state, 0, true, 0, std::nullopt,
                                                     stop.get_token()),
               CancellationError);
  EXPECT_FALSE(state.lastToken);  // a pass stopped before decoding leaves the state alone
}

}  // namespace
}  // namespace VoxLattice
