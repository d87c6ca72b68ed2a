/*
 * Tests the synthesizer end to end on small generated model bundles in a temporary folder, whose
 * output toneIds maps back to the token ids spoken. Voice writes a full bundle set, optionally
 * overwriting named bundles with given ONNX text, then loads a CPU-only store and speaks with a
 * constant reference mel. The cases cover output length and token order across buckets, the bucket
 * and empty-input refusals, how alpha, beta and the seed reach the samples, refusals by stage for
 * malformed models, tail trimming and an unloaded store.
 */
#include "speech/tts/voices/styletts2/StyleTTS2Synthesizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "speech/tts/voices/styletts2/StyleTTS2Error.h"
#include "speech/tts/voices/styletts2/StyleTTS2NoiseSource.h"
#include "testing/ErrorText.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/StyleTTS2ModelBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;

// With these bundles each token spans four frames, and kSynthSpan is the samples per token (4
// frames x 300).
constexpr int kFramesPerToken = 4;
constexpr size_t kSynthSpan = kFramesPerToken * 300;

std::vector<int> toneIds(const std::vector<float>& samples) { return voxl::testing::styleTTS2ToneIds(samples); }

// Returns the kind of the StyleTTS2Error the call throws, and its text when message is given.
StyleTTS2Error::Kind synthFailure(const std::function<void()>& call, std::string* message = nullptr) {
  return voxl::testing::thrownKind<StyleTTS2Error>(call, message);
}

struct Voice {
  // Bundles go under dir/styletts2 while the store is rooted at dir. Each replaced pair overwrites
  // one bundle folder by name before the store loads.
  explicit Voice(const std::vector<std::pair<std::string, std::string>>& replaced = {}) {
    const fs::path folder = voxl::testing::writeStyleTTS2Bundles(dir.path() / "styletts2", {});
    for (const auto& [name, onnx] : replaced) voxl::testing::writeModelFolder(folder, name, onnx);
    store = std::make_shared<StyleTTS2ModelStore>(dir.path(), MLComputeUnits::cpuOnly);
    store->loadIfNeeded();
  }

  std::vector<float> speak(const std::vector<std::int32_t>& ids, float alpha = 0.3f, float beta = 0.7f,
                           std::uint64_t seed = 42) const {
    // Each call builds a fresh synthesizer over the shared store, with 10 mel frames; the
    // 800-value mel is 80 bands x 10 frames.
    return StyleTTS2Synthesizer(store).synthesize(ids, mel, 10, alpha, beta, seed);
  }

  voxl::testing::TempDir dir;
  std::shared_ptr<StyleTTS2ModelStore> store;
  std::vector<float> mel = std::vector<float>(800, -2.0f);  // the reference style is 0.25 - 0.02
};

TEST(StyleTTS2Synthesizer, eachTokenSoundsAsItsToneAfterTheShiftAndTheTrim) {
  const Voice voice;
  const std::vector<std::int32_t> ids = {0, 50, 83, 16, 43, 176};
  const auto samples = voice.speak(ids);
  // Six ids give 6 x 1200 − 50 = 7150 samples, the 50 being the tail trim.
  EXPECT_EQ(samples.size(), ids.size() * kSynthSpan - 50);
  EXPECT_EQ(toneIds(samples), std::vector<int>(ids.begin(), ids.end()));

  // 58 ids run at bucket 64, 256 ids at bucket 256.
  std::vector<std::int32_t> longer(58);
  for (size_t i = 0; i < longer.size(); ++i) longer[i] = static_cast<std::int32_t>(40 + i);
  // 58 ids exceed the default BERT length and run at bucket 64, yet still keep one span per token.
  const auto padded = voice.speak(longer);
  EXPECT_EQ(padded.size(), 58 * kSynthSpan - 50);
  EXPECT_EQ(toneIds(padded), std::vector<int>(longer.begin(), longer.end()));
  // 256 ids, the largest bucket, still synthesise.
  EXPECT_EQ(voice.speak(std::vector<std::int32_t>(256, 7)).size(), 256 * kSynthSpan - 50);

  std::string message;
  EXPECT_EQ(synthFailure([&] { voice.speak(std::vector<std::int32_t>(257, 7)); }, &message),
            StyleTTS2Error::Kind::noBucketAvailable);
  EXPECT_EQ(message, "No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256).");
  EXPECT_EQ(synthFailure([&] { voice.speak({}); }, &message), StyleTTS2Error::Kind::invalidTensorShape);
  EXPECT_EQ(message, "StyleTTS2 text_encoder tensor shape mismatch: expected [1, N] with N >= 1, got [1, 0]");
}

TEST(StyleTTS2Synthesizer, alphaBetaAndTheSeedReachTheWaveform) {
  const Voice voice;
  // The reference style value is 0.25 + 0.01 x −2 = 0.23.
  const float reference = 0.25f + 0.01f * -2.0f;
  struct Case {
    float alpha, beta;
    std::uint64_t seed;
  };
  const Case cases[] = {{0.0f, 0.0f, 42}, {1.0f, 1.0f, 42}, {0.3f, 0.7f, 42}, {0.3f, 0.7f, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.alpha << " " << c.beta << " " << c.seed);
    const auto noise = StyleTTS2NoiseSource(c.seed).nextGaussianArray(256);
    // Amplitude blends noise[0] with the reference by alpha, and offset blends noise[128] by beta.
    // With alpha = beta = 0 both are 0.23 whatever the seed.
    const float amplitude = c.alpha * noise[0] + (1 - c.alpha) * reference;
    const float offset = c.beta * noise[128] + (1 - c.beta) * reference;
    // Id 0 is a 100 Hz tone: the second token's last three frames hold whole cycles.
    const auto samples = voice.speak({0, 0, 0}, c.alpha, c.beta, c.seed);
    // Samples 1500 to 2399 are the second token's last three frames (it spans 1200 to 2399). There
    // the tone's half peak-to-peak gives the amplitude and its midpoint the offset.
    const auto [low, high] = std::minmax_element(samples.begin() + 1500, samples.begin() + 2400);
    EXPECT_NEAR((*high - *low) / 2, std::abs(amplitude), 1e-3);
    EXPECT_NEAR((*high + *low) / 2, offset, 1e-3);
  }
  EXPECT_EQ(voice.speak({5, 6}, 0.3f, 0.7f, 0), voice.speak({5, 6}, 0.3f, 0.7f, 0xdeadbeefcafebabeULL));
  // The same seed repeats a waveform exactly, while seeds 3 and 4 must differ.
  EXPECT_EQ(voice.speak({5, 6}, 0.3f, 0.7f, 3), voice.speak({5, 6}, 0.3f, 0.7f, 3));
  EXPECT_NE(voice.speak({5, 6}, 0.3f, 0.7f, 3), voice.speak({5, 6}, 0.3f, 0.7f, 4));
}

TEST(StyleTTS2Synthesizer, modelsThatBreakTheChainAreRefusedByStage) {
  // Declares three outputs, so the count check fails before any shape is read.
  const std::string threeOutputs = R"(
    <ir_version: 8, opset_import: ["" : 17]>
    duration_predictor (float[1, C, N] d_en, float[1, 128] s, float[1, N] text_mask)
        => (float[1, N, C] a, float[1, N, C] b, float[1, N, C] c) {
      a = Transpose <perm = [0, 2, 1]> (d_en)
      b = Identity (a)
      c = Identity (a)
    })";
  // Gives rank-2 logits ([2, 3] for two ids), which pass the rank-3 check but are refused further
  // on under duration_logits.
  const std::string flatLogits = R"(
    <ir_version: 8, opset_import: ["" : 17]>
    duration_predictor (float[1, C, N] d_en, float[1, 128] s, float[1, N] text_mask)
        => (float[1, N, C] d, float[N, C] duration_logits) {
      d = Transpose <perm = [0, 2, 1]> (d_en)
      shape = Constant <value = int64[2] {-1, 3}> ()
      duration_logits = Reshape (d, shape)
    })";
  // A 255-value reference style, one short of the required 256.
  const std::string shortStyle = R"(
    <ir_version: 8, opset_import: ["" : 17]>
    ref_encoder (float[1, 1, 80, F] mel) => (float[1, 255] ref_s) {
      v = Constant <value = float[1] {0.5}> ()
      shape = Constant <value = int64[2] {1, 255}> ()
      ref_s = Expand (v, shape)
    })";
  // A rank-2 d_en [3, 57], refused by the rank check for two ids at T = 57.
  const std::string flatBert = R"(
    <ir_version: 8, opset_import: ["" : 17]>
    bert (int32[1, 57] tokens, int32[1, 57] attention_mask) => (float[3, 57] d_en, float[1, 57, 4] bert_dur) {
      ids = Cast <to = 1> (tokens)
      reps = Constant <value = int64[2] {3, 1}> ()
      d_en = Tile (ids, reps)
      two = Constant <value = int64[1] {2}> ()
      u = Unsqueeze (ids, two)
      reps2 = Constant <value = int64[3] {1, 1, 4}> ()
      bert_dur = Tile (u, reps2)
    })";
  // Returns asr unchanged, 16 values where 512 x 16 are required.
  const std::string narrowDecoder = R"(
    <ir_version: 8, opset_import: ["" : 17]>
    decoder_pre (float[1, W, F] asr, float[1, K] f0_pred, float[1, K] n_pred, float[1, 128] ref)
        => (float[1, W, F] x_pre) {
      x_pre = Identity (asr)
    })";
  // Fixed to three tokens, so feeding two ids makes the prediction itself fail.
  const std::string fixedText = R"(
    <ir_version: 8, opset_import: ["" : 17]>
    text_encoder (int32[1, 3] tokens, int32[1] input_lengths, float[1, 3] text_mask) => (float[1, 3] t_en) {
      t_en = Cast <to = 1> (tokens)
    })";
  struct Case {
    const char* bundle;
    std::string onnx;
    StyleTTS2Error::Kind kind;
    const char* message;
  };
  const Case cases[] = {
      {"duration_predictor_fp16", threeOutputs, StyleTTS2Error::Kind::inferenceFailed,
       "StyleTTS2 duration_predictor inference failed: expected 2 outputs, got 3"},
      {"duration_predictor_fp16", flatLogits, StyleTTS2Error::Kind::invalidTensorShape,
       "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [2, 3]"},
      {"ref_encoder_fp16", shortStyle, StyleTTS2Error::Kind::invalidTensorShape,
       "StyleTTS2 ref_encoder tensor shape mismatch: expected 256 values, got 255 values"},
      {"bert_fp16", flatBert, StyleTTS2Error::Kind::invalidTensorShape,
       "StyleTTS2 bert.d_en tensor shape mismatch: expected [1, C, 57], got [3, 57]"},
      {"decoder_pre_fp16", narrowDecoder, StyleTTS2Error::Kind::invalidTensorShape,
       "StyleTTS2 decoder_pre tensor shape mismatch: expected [1, 512, 16], got 16 values"},
      {"text_encoder_fp16", fixedText, StyleTTS2Error::Kind::inferenceFailed,
       "StyleTTS2 text_encoder inference failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Voice voice({{c.bundle, c.onnx}});
    std::string message;
    EXPECT_EQ(synthFailure([&] { voice.speak({1, 2}); }, &message), c.kind);
    // Only the prefix is compared, because the text-encoder case ends with the runtime's own error
    // text.
    EXPECT_TRUE(message.starts_with(c.message)) << message;
  }
}

TEST(StyleTTS2Synthesizer, shortWaveformsAndUnloadedModels) {
  // Builds a decoder that emits exactly count samples of 0.5, whatever its inputs.
  auto upsample = [](int count) {
    return R"(
      <ir_version: 8, opset_import: ["" : 17]>
      decoder_upsample (float[1, 512, L] x_pre, float[1, 128] ref, float[1, 1, M] har_source) => (float[S] waveform) {
        v = Constant <value = float[1] {0.5}> ()
        shape = Constant <value = int64[1] {)" +
           std::to_string(count) + R"(}> ()
        waveform = Expand (v, shape)
      })";
  };
  EXPECT_TRUE(Voice({{"decoder_upsample_fp16", upsample(40)}}).speak({1}).empty());
  EXPECT_EQ(Voice({{"decoder_upsample_fp16", upsample(51)}}).speak({1}).size(), 1u);

  const Voice voice;
  // Unloading after a successful load makes the next synthesis fail with notInitialized.
  voice.store->unload();
  EXPECT_EQ(synthFailure([&] { voice.speak({1}); }), StyleTTS2Error::Kind::notInitialized);
}

}  // namespace
}  // namespace VoxLattice
