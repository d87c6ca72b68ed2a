/*
 * Exercises MagpieSynthesizer and MagpieFrameGenerator against small Magpie repositories written
 * by a test builder. Each fixture owns a temporary root and a Voice that writes one repository
 * variant, loads its store on the CPU and wires up a tokenizer and synthesiser. The fake models
 * give two frames per token, and magpieToneCodes reads each frame's code back from the samples, so
 * tests compare code sequences and sample counts exactly. A second group drives the frame
 * generator's step, encoder and embedding helpers directly with hand-written models.
 */
#include "speech/tts/magpie/MagpieSynthesizer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>

#include "speech/tts/magpie/MagpieError.h"
#include "speech/tts/magpie/internal/MagpieFrameGenerator.h"
#include "testing/FakeModelHub.h"
#include "testing/MagpieRepoBuilder.h"
#include "testing/OutputCapture.h"
#include "testing/ScopedEnvironment.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;

// Largest magnitude in [begin, end), with end clamped to the buffer size; 0 for an empty range.
float peakOf(const std::vector<float>& samples, std::size_t begin = 0, std::size_t end = SIZE_MAX) {
  float peak = 0.0f;
  for (std::size_t i = begin; i < std::min(end, samples.size()); ++i) peak = std::max(peak, std::fabs(samples[i]));
  return peak;
}

std::vector<int> stepTones(int frames) {
  std::vector<int> codes;
  // The fake step model's code pattern, 100 to 107 repeating: 10 frames give 100..107, 100, 101.
  for (int f = 0; f < frames; ++f) codes.push_back(100 + f % 8);
  return codes;
}

// One repository variant with its store, tokenizer and synthesiser.
struct Voice {
  Voice(const fs::path& root, const voxl::testing::MagpieRepoSpec& layout) {
    voxl::testing::writeMagpieRepo(root / "magpie-tts", layout);
    // CPU only, no extra languages, fp32 codec; the store is loaded before the tokenizer asks it
    // for textEosId.
    store = std::make_shared<MagpieModelStore>(root, MLComputeUnits::cpuOnly, std::vector<MagpieLanguage>{},
                                               MagpieNanocodecPrecision::fp32);
    store->loadIfNeeded();
    tokenizer = std::make_shared<MagpieTokenizer>(root / "magpie-tts" / "tokenizer", store->constants()->textEosId);
    synthesizer = std::make_shared<MagpieSynthesizer>(store, tokenizer);
  }

  MagpieChunkFrames frames(const std::vector<std::int32_t>& ids, const MagpieSynthesisOptions& options,
                           MagpieSpeaker speaker = MagpieSpeaker::john) const {
    // Pads raw ids as English and runs frame generation only, without the codec.
    return MagpieFrameGenerator::synthesizeFrames(*store, tokenizer->pad({ids, MagpieLanguage::english}), speaker,
                                                  options, logger);
  }

  AppLogger logger{"MagpieSynthesizer"};
  std::shared_ptr<MagpieModelStore> store;
  std::shared_ptr<MagpieTokenizer> tokenizer;
  std::shared_ptr<MagpieSynthesizer> synthesizer;
};

class MagpieSynthesizerTest : public ::testing::Test {
 protected:
  voxl::testing::FakeModelHub hub_;  // only asked for a missing prefill model
  voxl::testing::TempDir root_;
  // Points registry lookups at the fake hub, clears the other registry and token variables, and
  // bypasses proxies for local addresses.
  voxl::testing::ScopedEnvironment env_{{{"REGISTRY_URL", hub_.baseUrl()},
                                         {"MODEL_REGISTRY_URL", std::nullopt},
                                         {"NO_PROXY", "127.0.0.1,localhost"},
                                         {"HF_TOKEN", std::nullopt}}};
  Voice voice_{root_.path() / "default", {}};
};

TEST_F(MagpieSynthesizerTest, speaksTwoFramesPerTokenWithTonesInStepOrder) {
  // Each of the n real tokens yields two frames of 1024 samples, which sets the expected counts
  // below.
  const int n = voice_.tokenizer->tokenize("Hello.", MagpieLanguage::english, {}).realLength;
  ASSERT_GT(n, 1);
  const auto result = voice_.synthesizer->synthesize("Hello.", MagpieSpeaker::aria, MagpieLanguage::english, {});
  EXPECT_EQ(result.codeCount, 2 * n);
  EXPECT_TRUE(result.finishedOnEos);
  EXPECT_EQ(result.sampleRate, 22050);
  ASSERT_EQ(result.samples.size(), static_cast<std::size_t>(2 * n) * 1024);
  EXPECT_EQ(voxl::testing::magpieToneCodes(result.samples, 0, static_cast<std::size_t>(2 * n)), stepTones(2 * n));
  // The default options normalise, so the peak sits at 0.9.
  EXPECT_NEAR(peakOf(result.samples), 0.9f, 1e-6);
  EXPECT_GT(result.timings.nanocodecSeconds, 0.0);
  EXPECT_GT(result.timings.decoderStepSeconds, 0.0);

  MagpieSynthesisOptions plain;
  plain.peakNormalize = false;
  const auto phonemes =
      voice_.synthesizer->synthesize(MagpiePhonemeTokens{{10, 11}, MagpieLanguage::german}, MagpieSpeaker::john, plain);
  EXPECT_EQ(phonemes.codeCount, 6);  // two ids and the end id
  // Without normalisation the fake codec's tones peak just under 0.5.
  EXPECT_LE(peakOf(phonemes.samples), 0.5f);
  EXPECT_GT(peakOf(phonemes.samples), 0.45f);
  voice_.synthesizer->warmup();
}

TEST_F(MagpieSynthesizerTest, stopsOnTheEndCodeTheStepLimitOrAFullCache) {
  // Each case fixes maxSteps, minFrames and cfgScale and expects a frame count (0 meaning an
  // error) and whether the end code stopped the loop.
  struct Case {
    std::string name;
    std::vector<std::int32_t> ids;
    int maxSteps, minFrames;
    float cfgScale;
    int frames;  // 0: no frames
    bool eos;
  } cases[] = {
      {"end code at step == minFrames", {}, 500, 2, 1.0f, 2, true},
      {"end code forbidden below minFrames", {}, 500, 3, 1.0f, 3, true},
      {"minFrames above maxSteps", {10, 11}, 10, 20, 1.0f, 10, false},
      {"maxSteps 0", {10}, 0, 4, 1.0f, 0, false},
      {"negative maxSteps", {10}, -3, 4, 1.0f, 0, false},
      {"guidance on the neutral branch alone", {10, 11, 12}, 500, 2, 0.0f, 2, true},
      {"guidance off", {10, 11, 12}, 500, 2, 1.0f, 8, true},
      {"cache full", {10}, 500, 1000, 1.0f, 128 - 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MagpieSynthesisOptions options;
    options.maxSteps = c.maxSteps;
    options.minFrames = c.minFrames;
    options.cfgScale = c.cfgScale;
    options.seed = 5;
    // Captures stderr so the logger's lines can be counted per case.
    voxl::testing::OutputCapture capture(STDERR_FILENO);
    if (c.frames == 0) {
      try {
        voice_.frames(c.ids, options);
        ADD_FAILURE() << "no error";
      } catch (const MagpieError& error) {
        EXPECT_EQ(std::string(error.what()), "Magpie synthesize inference failed: no audio frames generated");
      }
      continue;
    }
    const MagpieChunkFrames frames = voice_.frames(c.ids, options);
    EXPECT_EQ(frames.numFrames, c.frames);
    EXPECT_EQ(frames.finishedOnEos, c.eos);
    ASSERT_EQ(frames.codebookRows.size(), 8u);
    ASSERT_EQ(frames.codebookRows[0].size(), static_cast<std::size_t>(c.frames));
    // Whatever stopped the loop, the first codebook row keeps the step pattern.
    for (int f = 0; f < c.frames; ++f) ASSERT_EQ(frames.codebookRows[0][static_cast<std::size_t>(f)], 100 + f % 8);
    const std::string log = capture.text();
    // Only the cache-full case may log, and then just one line.
    EXPECT_EQ(log.find("Decoder cache full") != std::string::npos, c.name == "cache full") << log;
    EXPECT_LE(std::count(log.begin(), log.end(), '\n'), c.name == "cache full" ? 1 : 0);
  }
  try {
    // Raw value 7 is past the five speakers, so generation refuses the speaker index.
    voice_.frames({10}, {}, static_cast<MagpieSpeaker>(7));
    ADD_FAILURE() << "no error";
  } catch (const MagpieError& error) {
    EXPECT_EQ(error.kind(), MagpieError::Kind::invalidSpeakerIndex);
  }
}

TEST_F(MagpieSynthesizerTest, seedsRepeatExactlyAndEveryPrefillAndCachePathAgrees) {
  MagpieSynthesisOptions options;
  options.seed = 1;
  const auto reference = voice_.frames({10, 11, 12}, options).codebookRows;
  EXPECT_EQ(voice_.frames({10, 11, 12}, options).codebookRows, reference);
  // 4294967297 is 2^32 + 1; seedBits keeps the low 32 bits, 1, so the codes match seed 1.
  options.seed = 4294967297ull;
  EXPECT_EQ(voice_.frames({10, 11, 12}, options).codebookRows, reference);
  options.seed = 2;
  EXPECT_NE(voice_.frames({10, 11, 12}, options).codebookRows, reference);

  options.seed = 1;
  // Variants without a prefill model and with float32 cache outputs must produce the same codes as
  // the default repository.
  const Voice slow(root_.path() / "slow", {.prefill = false});
  const Voice refusing(root_.path() / "refusing", {.float32CacheOutputs = true});
  EXPECT_FALSE(slow.store->hasDecoderPrefill());
  EXPECT_EQ(slow.frames({10, 11, 12}, options).codebookRows, reference);
  EXPECT_EQ(refusing.frames({10, 11, 12}, options).codebookRows, reference);
  // Repeats the comparison with guidance on, covering the guided branch of each path.
  options.cfgScale = 0.5f;
  const auto guided = voice_.frames({10, 11, 12}, options).codebookRows;
  EXPECT_EQ(slow.frames({10, 11, 12}, options).codebookRows, guided);
  EXPECT_EQ(refusing.frames({10, 11, 12}, options).codebookRows, guided);
}

TEST_F(MagpieSynthesizerTest, joinsChunksWithTheirPausesAndNormalisesTheWhole) {
  const std::string sentence = "Hello hello hello hello hello hello hello.";  // 97 codes: kept apart
  const std::string text = sentence + " " + sentence;
  const int n = voice_.tokenizer->tokenize(sentence, MagpieLanguage::english, {}).realLength;
  // Samples in one chunk: two frames per token at 1024 samples each.
  const std::size_t chunk = static_cast<std::size_t>(2 * n) * 1024;
  for (const bool normalise : {true, false}) {
    SCOPED_TRACE(normalise);
    MagpieSynthesisOptions options;
    options.peakNormalize = normalise;
    const auto result = voice_.synthesizer->synthesize(text, MagpieSpeaker::john, MagpieLanguage::english, options);
    EXPECT_EQ(result.codeCount, 4 * n);
    // Two chunks with one pause of 5512 samples between them and none after the last.
    ASSERT_EQ(result.samples.size(), 2 * chunk + 5512);
    EXPECT_EQ(peakOf(result.samples, chunk, chunk + 5512), 0.0f);
    // The second chunk's tones start right after the pause.
    EXPECT_EQ(voxl::testing::magpieToneCodes(result.samples, chunk + 5512, static_cast<std::size_t>(2 * n)),
              stepTones(2 * n));
    EXPECT_EQ(voxl::testing::magpieToneCodes(result.samples, 0, 3), stepTones(3));
    if (normalise) {
      // Normalisation covers the joined audio, so the overall peak is 0.9.
      EXPECT_NEAR(peakOf(result.samples), 0.9f, 1e-6);
    } else {
      EXPECT_LE(peakOf(result.samples), 0.5f);
      EXPECT_GT(peakOf(result.samples), 0.45f);
    }
    EXPECT_TRUE(result.finishedOnEos);
    EXPECT_GT(result.timings.nanocodecSeconds, 0.0);
  }

  // With the models unloaded, the multi-chunk path must fail with notInitialized.
  voice_.store->unload();
  try {
    voice_.synthesizer->synthesize(text, MagpieSpeaker::john, MagpieLanguage::english, {});
    ADD_FAILURE() << "no error";
  } catch (const MagpieError& error) {
    EXPECT_EQ(error.kind(), MagpieError::Kind::notInitialized);
  }
}

TEST(MagpieSynthesizerPeakTest, raisesOrLowersToNinetyPercentAndLeavesSilenceAlone) {
  std::vector<float> quiet = {0.1f, -0.2f, 0.05f};
  // Peak 0.2 gives gain 4.5: -0.2 becomes -0.9 and 0.1 becomes 0.45.
  MagpieSynthesizer::peakNormalize(quiet);
  EXPECT_FLOAT_EQ(quiet[1], -0.9f);
  EXPECT_FLOAT_EQ(quiet[0], 0.45f);
  std::vector<float> silent = {0.0f, 0.0f};
  // An all-zero buffer has no peak to scale by and is left as it is.
  MagpieSynthesizer::peakNormalize(silent);
  EXPECT_EQ(silent, (std::vector<float>{0.0f, 0.0f}));
}

}  // namespace
}  // namespace VoxLattice

namespace VoxLattice {
namespace {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// Runs call and returns a MagpieError's message, or "no error"; any other exception passes
// through.
std::string inferenceFailure(const std::function<void()>& call) {
  try {
    call();
  } catch (const MagpieError& error) {
    return error.what();
  }
  return "no error";
}

TEST(MagpieFrameGeneratorTest, reportsMissingOrMistypedOutputsAndAveragesTheCodeEmbeddings) {
  voxl::testing::TempDir dir;
  const std::string header = "<ir_version: 8, opset_import: [\"\" : 17]>\n";
  const std::string inputs =
      "(float[1, 1, 16] audio_embed, float[1, 256, 16] encoder_output, float[1, 256] encoder_mask)";
  // Builds a one-node decoder-step model with the step inputs, the given output declaration and
  // body.
  const auto step = [&](const std::string& name, const std::string& output, const std::string& body) {
    return platform::ml::MLModel::load(voxl::testing::writeModelFolder(
        dir.path(), name, header + name + " " + inputs + " => (" + output + ") {\n" + body + "}\n"));
  };
  // Returns float32 where a 16-bit backing is offered, which the step reports as a hidden
  // mismatch.
  const auto float32Hidden = step("f32", "float[1, 1, 16] input", "  input = Identity(audio_embed)\n");
  // A float16 output named hidden, which the step rejects as missing the key input.
  const auto otherName = step("other", "float16[1, 1, 16] hidden", "  hidden = Cast<to = 10>(audio_embed)\n");
  const MLMultiArray embed({1, 1, 16}, MLMultiArrayDataType::float32);
  const MLMultiArray output({1, 256, 16}, MLMultiArrayDataType::float32);
  const MLMultiArray mask({1, 256}, MLMultiArrayDataType::float32);
  const MLMultiArray backing({1, 1, 16}, MLMultiArrayDataType::float16);
  const AppLogger logger("MagpieSynthesizer");
  MagpieKvCache cache(0, 8, 1, 1);
  EXPECT_EQ(inferenceFailure([&] {
              MagpieFrameGenerator::runDecoderStep(embed, output, mask, cache, backing, 16, *float32Hidden, logger);
            }),
            "Magpie decoder_step inference failed: decoder hidden mismatch (dtype=65568 count=16 expected=16)");
  EXPECT_FALSE(cache.useOutputBackings());  // the 16-bit backing was refused
  EXPECT_EQ(inferenceFailure([&] {
              MagpieFrameGenerator::runDecoderStep(embed, output, mask, cache, backing, 16, *otherName, logger);
            }),
            "Magpie decoder_step inference failed: missing hidden output key input");

  const auto encoder = platform::ml::MLModel::load(voxl::testing::writeModelFolder(
      dir.path(), "encoder",
      header + "encoder (int32[1, 256] text_tokens, float[1, 256] text_mask) => (float[1, 256] hidden) {\n"
               "  hidden = Identity(text_mask)\n}\n"));
  MagpieTokenizedText tokenized{std::vector<std::int32_t>(256, 0), std::vector<float>(256, 0.0f), 1};
  // The encoder names its output hidden, so the encoder_output lookup fails.
  EXPECT_EQ(inferenceFailure([&] { MagpieFrameGenerator::runTextEncoder(tokenized, 256, *encoder); }),
            "Magpie text_encoder inference failed: missing encoder_output key");

  // Two codebook tables of three 2-wide rows; code c reads row c, the values at 2c and 2c+1.
  const std::vector<std::vector<float>> tables = {{0, 0, 1, 2, 3, 4}, {10, 20, 30, 40, 50, 60}};
  const MLMultiArray target({1, 1, 2}, MLMultiArrayDataType::float32);
  const std::vector<std::int32_t> codes = {1, 2};
  MagpieFrameGenerator::fillAudioEmbed(target, codes, tables, 2);
  // Codebook 0 code 1 reads {1, 2}, codebook 1 code 2 reads {50, 60}; their mean fills the target.
  EXPECT_FLOAT_EQ(target.data<float>()[0], (1.0f + 50.0f) * 0.5f);
  EXPECT_FLOAT_EQ(target.data<float>()[1], (2.0f + 60.0f) * 0.5f);
  const std::vector<std::int32_t> outside = {3, 0};
  // Code 3 falls past the three rows of table 0.
  EXPECT_THROW(MagpieFrameGenerator::fillAudioEmbed(target, outside, tables, 2), std::invalid_argument);
}

}  // namespace
}  // namespace VoxLattice
