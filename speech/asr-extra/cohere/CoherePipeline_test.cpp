/*
 * Checks CoherePipeline against small synthetic models written into temporary folders, fed with
 * tone audio whose rows come back as the generated ids, so each expected transcript follows
 * directly from the rows played. A fixture writes one model folder per mix of self-mask style and
 * cache element type and loads it through loadModels. The pure helpers (windowStarts,
 * encoderValidFrames, mergeTokenStreams) are checked with case tables. Loading is checked against
 * exact error texts, in the order loadModels runs its checks.
 */
#include "speech/asr-extra/cohere/CoherePipeline.h"

#include <gtest/gtest.h>

#include <fstream>
#include <numeric>

#include "speech/asr-extra/cohere/CohereAsrError.h"
#include "testing/CohereModelBuilder.h"
#include "testing/ErrorText.h"
#include "testing/OutputCapture.h"
#include "testing/TempDir.h"
#include "testing/TextFile.h"

namespace VoxLattice {
namespace {

using voxl::testing::errorText;
using voxl::testing::writeTextFile;

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;
using Language = CohereAsrConfig::Language;
using Variant = CoherePipeline::DecoderVariant;

// 60 seconds of tones: rows 93 ... 127 in the first 35 s, then 25 of them again in an
// order that never repeats a pair of neighbours, so that only the 5-s overlap matches.
std::vector<int> sixtySecondRows() {
  // The first 35 rows step by one, 93 ... 127, filling the first 35-s window.
  std::vector<int> rows(35);
  std::iota(rows.begin(), rows.end(), 93);
  // 7 and 25 share no factor, so k = 0 ... 24 visits each of 93 ... 117 once (93, 100, 107, ...);
  // neighbours differ by +7 or -18, never +1, so no pair of the first run recurs and only rows 123
  // ... 127 of the overlap can match.
  for (int k = 0; k < 25; ++k) rows.push_back(93 + (7 * k) % 25);
  return rows;
}

std::vector<std::int64_t> asIds(const std::vector<int>& rows) { return {rows.begin(), rows.end()}; }

CoherePipeline makePipeline() { return CoherePipeline(CohereMelSpectrogram(CohereMelSpectrogram::Config::cohere())); }

class CoherePipelineModels : public ::testing::Test {
 protected:
  CoherePipeline::LoadedModels load(bool staticSelfMask = true, bool float16Caches = false) {
    // The flags name the folder ("10" for a static mask with float32 caches), so each mix loaded
    // within one test gets its own folder and later loads do not overwrite earlier ones.
    const fs::path folder = dir_.path() / (std::to_string(staticSelfMask) + std::to_string(float16Caches));
    voxl::testing::writeCohereModels(folder, {.staticSelfMask = staticSelfMask, .float16Caches = float16Caches});
    // The variant follows the mask flag: v2 takes the fixed-length self mask, v1 the growing one.
    return CoherePipeline::loadModels(folder, folder, folder, staticSelfMask ? Variant::v2 : Variant::v1,
                                      MLComputeUnits::cpuOnly);
  }

  voxl::testing::TempDir dir_;
};

TEST_F(CoherePipelineModels, longAudioMergesWindowsOnTheOverlap) {
  const auto models = load();
  auto pipeline = makePipeline();
  const std::vector<int> rows = sixtySecondRows();
  const auto audio = voxl::testing::cohereToneSeconds(rows);

  // A repetition penalty of exactly 1 leaves the logits untouched, so the second half's repeated
  // rows 93 ... 117 decode as played.
  const auto whole = pipeline.transcribeLong(audio, models, Language::english, 96, 1.0f, 0);
  // 60 s is 960,000 samples, giving windows at 0 and 480,000; the second window starts at row 30,
  // so its ids begin with 123 ... 127, which the merge finds (five ids, at least four) and drops.
  EXPECT_EQ(whole.tokenIds, asIds(rows));
  EXPECT_EQ(whole.text.substr(0, 12), "w93 w94 w95 ");
  EXPECT_GT(whole.encoderSeconds, 0.0);
  EXPECT_GT(whole.decoderSeconds, 0.0);
  // The total also covers the merging and text conversion, so it is at least the sum of the two
  // stage times.
  EXPECT_GE(whole.totalSeconds, whole.encoderSeconds + whole.decoderSeconds);

  // Captures standard error (descriptor 2), where the warning about cut audio is written.
  voxl::testing::OutputCapture capture(2);
  const auto first = pipeline.transcribe(audio, models, Language::english, 96, 1.0f, 0);
  const std::string log = capture.text();
  EXPECT_EQ(first.tokenIds, asIds(std::vector<int>(rows.begin(), rows.begin() + 35)));
  // transcribe keeps one window: 960,000 - 560,000 = 400,000 samples are dropped.
  EXPECT_NE(log.find("dropping the last 400000 samples"), std::string::npos) << log;
}

TEST_F(CoherePipelineModels, decoderVariantsAndCacheTypesAgree) {
  std::vector<int> rows;
  // 11 shares no factor with 35, so the 35 rows are 93 ... 127 each once, shuffled: 93, 104, 115,
  // 126, 102, ...
  for (int k = 0; k < 35; ++k) rows.push_back(93 + (11 * k) % 35);
  const auto audio = voxl::testing::cohereToneSeconds(rows);
  auto pipeline = makePipeline();
  // One pipeline serves all four model sets; every mix of mask style and cache type must give the
  // same ids.
  for (bool staticMask : {true, false}) {
    for (bool half : {true, false}) {
      SCOPED_TRACE(std::string(staticMask ? "v2" : "v1") + (half ? " float16" : " float32"));
      const auto models = load(staticMask, half);
      // Up to 40 new tokens are allowed and only 35 are needed, so the end token, not the limit,
      // stops decoding.
      const auto result = pipeline.transcribe(audio, models, Language::german, 40, 1.0f, 0);
      EXPECT_EQ(result.tokenIds, asIds(rows));
      EXPECT_EQ(result.text.substr(0, 13), "w93 w104 w115");
    }
  }
}

TEST_F(CoherePipelineModels, shortAudioAndBadArguments) {
  const auto models = load();
  auto pipeline = makePipeline();
  // 100 samples is below the 160-sample minimum for one feature frame.
  EXPECT_EQ(errorText([&] { pipeline.transcribe(std::vector<float>(100), models, Language::english, 10, 1.0f, 0); }),
            "Invalid input: Audio too short to extract mel features");
  // transcribeLong applies the same minimum: 159 samples fails too.
  EXPECT_EQ(
      errorText([&] { pipeline.transcribeLong(std::vector<float>(159), models, Language::english, 10, 1.0f, 0); }),
      "Invalid input: Audio too short to extract mel features");
  // 160 samples: one feature frame, one encoder frame, nothing heard.
  const auto tiny = pipeline.transcribe(std::vector<float>(160), models, Language::english, 10, 1.0f, 0);
  EXPECT_TRUE(tiny.tokenIds.empty());
  EXPECT_EQ(tiny.text, "");
  // A negative token limit is refused even for audio that is long enough.
  EXPECT_EQ(errorText([&] { pipeline.transcribe(std::vector<float>(16000), models, Language::english, -1, 1.0f, 0); }),
            "Invalid input: maxNewTokens must not be negative, got -1");

  // Apart from its 80 bins, the extractor is the standard one, so the bin count alone makes
  // construction fail.
  CohereMelSpectrogram::Config eighty = CohereMelSpectrogram::Config::cohere();
  eighty.nMels = 80;
  EXPECT_EQ(errorText([&] { CoherePipeline bad{CohereMelSpectrogram(eighty)}; }),
            "Invalid input: the encoder takes 128 mel bins, the extractor gives 80");
}

TEST(CoherePipeline, windowsOfLongAudio) {
  struct Case {
    std::int64_t samples;
    std::vector<std::int64_t> starts;
  };
  // 560,000 samples fit one window; one more sample needs a second at 480,000, which reaches
  // 480,000 + 560,000 = 1,040,000; one sample past that needs a third at 960,000.
  const Case cases[] = {{16000, {0}},
                        {560000, {0}},
                        {560001, {0, 480000}},
                        {1040000, {0, 480000}},
                        {1040001, {0, 480000, 960000}},
                        {1100000, {0, 480000, 960000}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    EXPECT_EQ(CoherePipeline::windowStarts(c.samples), c.starts);
  }
}

TEST(CoherePipeline, encoderValidFrames) {
  struct Case {
    std::int64_t featureLength, encoderSeqLen, expected;
  };
  // ceil(100 * 438 / 3500) = ceil(12.51) = 13; 8 * 438 / 3500 is just over 1, giving 2; 0 rounds
  // to 0 and is raised to 1; 3500 with 35 encoder frames is capped at 35.
  const Case cases[] = {{1, 438, 1}, {0, 438, 1}, {100, 438, 13}, {3500, 438, 438}, {3500, 35, 35}, {8, 438, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.featureLength);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(c.featureLength, c.encoderSeqLen, 3500, 438), c.expected);
  }
}

TEST(CoherePipeline, mergeTokenStreams) {
  using TokenIds = std::vector<std::int64_t>;
  struct Case {
    TokenIds prefix, suffix, expected;
    std::int64_t window;
  };
  // In the first case the run 3, 4, 5, 6 is found, so only 7, 8 of the suffix is appended; with a
  // window of 0 nothing is compared and the streams are simply joined.
  const Case cases[] = {
      {{1, 2, 3, 4, 5, 6}, {3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}, 32},
      {{1, 2, 3, 4, 5, 6}, {4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 4, 5, 6, 7}, 32},  // a run of three is too short
      {{}, {1, 2}, {1, 2}, 32},
      {{1, 2}, {}, {1, 2}, 32},
      {{1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}, 32},
      {{1, 2, 3, 4, 9, 9}, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 9, 9, 1, 2, 3, 4, 5}, 2},  // the run is outside the window
      {{1, 2}, {1, 2}, {1, 2, 1, 2}, 0},
      // Two runs of four: the one ending first in the prefix's tail wins.
      {{7, 8, 9, 10, 0, 1, 2, 3, 4}, {1, 2, 3, 4, 7, 8, 9, 10, 11}, {7, 8, 9, 10, 0, 1, 2, 3, 4, 11}, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.prefix) + " + " + ::testing::PrintToString(c.suffix));
    // The minimum run of 4 is the pipeline's own kMinMergeMatch.
    EXPECT_EQ(CoherePipeline::mergeTokenStreams(c.prefix, c.suffix, c.window, 4), c.expected);
  }
}

TEST(CoherePipeline, loadingChecksDecoderAndVocabulary) {
  voxl::testing::TempDir dir;
  const fs::path root = dir.path();
  // The full decoder path appears in the error texts below.
  const std::string decoderPath = (root / "cohere_decoder_cache_external_v2.mlmodelc").string();
  // No decoder (and no encoder either): refused before anything loads.
  try {
    CoherePipeline::loadModels(root, root, root, Variant::v2, MLComputeUnits::cpuOnly);
    ADD_FAILURE() << "loaded without a decoder";
  } catch (const CohereAsrError& e) {
    EXPECT_EQ(e.kind(), CohereAsrError::Kind::modelNotFound);
    EXPECT_EQ(std::string(e.what()), "Model not found: Decoder not found at " + decoderPath + " (variant: v2).");
  }
  // v1 looks for its own file name and names its variant in the message.
  EXPECT_EQ(errorText([&] { CoherePipeline::loadModels(root, root, root, Variant::v1, MLComputeUnits::cpuOnly); }),
            "Model not found: Decoder not found at " + (root / "cohere_decoder_cache_external.mlmodelc").string() +
                " (variant: v1).");

  voxl::testing::writeCohereEncoder(root, "cohere_encoder");
  voxl::testing::writeCohereCachelessDecoder(root, "cohere_decoder_cache_external_v2");
  writeTextFile(root / "vocab.json", "{}");
  // With an encoder, an empty vocabulary and a decoder lacking "k_cache_0" all present, loading
  // gets past the file checks and fails on the cache input.
  EXPECT_EQ(errorText([&] { CoherePipeline::loadModels(root, root, root, Variant::v2, MLComputeUnits::cpuOnly); }),
            "Decoding failed: Decoder at " + decoderPath + " is not cache-external (missing k_cache_0).");

  // A decoder with the cache inputs replaces the cacheless one, so each vocabulary case below
  // loads.
  voxl::testing::writeCohereEchoDecoder(root, "cohere_decoder_cache_external_v2", true, false);
  struct Case {
    const char* json;
    std::map<std::int64_t, std::string> expected;
    const char* error;
  };
  // Only keys that read as whole 64-bit integers are kept: "abc" and "1.5" are skipped, 2^63
  // overflows and is skipped, and "7" and "+7" are the same id, the later key winning (compare the
  // second case); a non-object or a non-string value is a format error.
  const Case cases[] = {
      {R"({"abc": "x", "1.5": "y", "-3": "minus", "7": "a", "+7": "b", "1099511627776": "big",
          "9223372036854775808": "over"})",
       {{-3, "minus"}, {7, "b"}, {1099511627776, "big"}},
       nullptr},
      {R"({"+7": "b", "7": "a"})", {{7, "a"}}, nullptr},
      {"{}", {}, nullptr},
      {R"(["a", "b"])", {}, "Model not found: Invalid vocab.json format"},
      {R"({"1": "a", "2": 3})", {}, "Model not found: Invalid vocab.json format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    writeTextFile(root / "vocab.json", c.json);
    if (c.error) {
      EXPECT_EQ(errorText([&] { CoherePipeline::loadModels(root, root, root, Variant::v2, MLComputeUnits::cpuOnly); }),
                c.error);
    } else {
      const auto models = CoherePipeline::loadModels(root, root, root, Variant::v2, MLComputeUnits::cpuOnly);
      EXPECT_EQ(models.vocabulary, c.expected);
      EXPECT_EQ(models.decoderVariant, Variant::v2);
    }
  }
  // Text that is not JSON at all, and a missing vocab.json, still throw, of whatever error type.
  writeTextFile(root / "vocab.json", "{not json");
  EXPECT_ANY_THROW(CoherePipeline::loadModels(root, root, root, Variant::v2, MLComputeUnits::cpuOnly));
  fs::remove(root / "vocab.json");
  EXPECT_ANY_THROW(CoherePipeline::loadModels(root, root, root, Variant::v2, MLComputeUnits::cpuOnly));
}

}  // namespace
}  // namespace VoxLattice
