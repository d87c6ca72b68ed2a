/*
 * Tests how the streaming configuration is read and validated from "metadata.json" text, and the
 * table that maps each chunk length to its model repository and folder. parse writes the text to a
 * temporary file and hands that file to from(). errorOf turns a thrown ASRError into its message,
 * so each refusal can be compared word for word. The cases cover defaults, loose values that keep
 * their defaults, file and parser errors, each validation rule, and the chunk-size mapping.
 */
#include "speech/asr-streaming/NemotronStreamingConfig.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "speech/asr-streaming/NemotronChunkSize.h"
#include "speech/asr/ASRError.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

NemotronStreamingConfig parse(const std::string& text) {
  voxl::testing::TempDir dir;
  // The temporary ofstream is destroyed at the end of this statement, which flushes and closes the
  // file before from() reads it.
  std::ofstream(dir.path() / "metadata.json") << text;
  return NemotronStreamingConfig::from(dir.path() / "metadata.json");
}

// Only ASRError is caught: a parser or filesystem error still escapes. A configuration that passes
// gives "no error", so an expected refusal that does not happen shows up as a plain mismatch.
std::string errorOf(const std::string& text) {
  try {
    parse(text);
  } catch (const ASRError& error) {
    return error.what();
  }
  return "no error";
}

TEST(NemotronStreamingConfig, readsUsableValuesAndKeepsDefaultsForTheRest) {
  EXPECT_EQ(parse("{}"), NemotronStreamingConfig{});
  // The default 112 chunk frames x 160 samples per frame = 17920 samples.
  EXPECT_EQ(NemotronStreamingConfig{}.chunkSamples(), 17920);

  NemotronStreamingConfig expected;
  expected.chunkMelFrames = 56;
  expected.chunkMs = 560;
  expected.totalMelFrames = 65;
  // The unknown key "other" is ignored. The new chunk gives 56 x 160 = 8960 samples.
  const auto config = parse(R"({"chunk_mel_frames": 56, "chunk_ms": 560, "total_mel_frames": 65, "other": 1})");
  EXPECT_EQ(config, expected);
  EXPECT_EQ(config.chunkSamples(), 8960);

  // Unusable values keep the defaults; numbers that are exact integers are taken.
  const auto loose = parse(R"({"blank_idx": "1000", "cache_time_shape": [1, 24, 1024, "8"], "vocab_size": 2.5,
                                "decoder_layers": 3.0, "cache_channel_shape": [1, 2, 3, 4]})");
  EXPECT_EQ(loose.blankIdx, 1024);
  // One string element makes the whole list unusable, so the default shape stays in full rather
  // than a partly read one.
  EXPECT_EQ(loose.cacheTimeShape, (std::vector<std::int64_t>{1, 24, 1024, 8}));
  EXPECT_EQ(loose.vocabSize, 1024);
  // 3.0 is an exact integer, so it is taken as 3, while 2.5 and the string "1000" keep their
  // defaults.
  EXPECT_EQ(loose.decoderLayers, 3);
  EXPECT_EQ(loose.cacheChannelShape, (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST(NemotronStreamingConfig, reportsUnreadableAndMalformedFiles) {
  // An array is valid JSON but not an object, so it gets the format error rather than a parse
  // error.
  EXPECT_EQ(errorOf("[]"), "ASR processing failed: Invalid metadata.json format");
  // A truncated object makes the parser's own exception pass through unchanged.
  EXPECT_THROW(parse("{"), nlohmann::json::parse_error);
  voxl::testing::TempDir dir;
  EXPECT_THROW(NemotronStreamingConfig::from(dir.path() / "missing.json"), std::filesystem::filesystem_error);
}

TEST(NemotronStreamingConfig, refusesValuesTheEngineCannotWorkWith) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Each value breaks one rule. 1000000000000 x 160 samples is far above 2^26. 8 is below the
  // default pre-encode cache of 9. 2147483648 is 2^31, one past the highest token id. The two
  // 4294967296 dimensions have a product that does not fit 64 bits, yet they are still refused as
  // too many elements.
  const Case cases[] = {
      {R"({"chunk_mel_frames": 0})", "\"chunk_mel_frames\" must be positive, got 0"},
      {R"({"mel_features": -4})", "\"mel_features\" must be positive, got -4"},
      {R"({"chunk_mel_frames": 1000000000000})", "\"chunk_mel_frames\" gives chunks of more than 67108864 samples"},
      {R"({"pre_encode_cache": -1})", "\"pre_encode_cache\" must not be negative, got -1"},
      {R"({"total_mel_frames": 8})", "\"total_mel_frames\" must not be below \"pre_encode_cache\" (9), got 8"},
      {R"({"total_mel_frames": 1000000})", "\"total_mel_frames\" gives a mel window of more than 67108864 elements"},
      {R"({"blank_idx": 2147483648})", "\"blank_idx\" must be a 32-bit token id, got 2147483648"},
      {R"({"blank_idx": -1})", "\"blank_idx\" must be a 32-bit token id, got -1"},
      {R"({"decoder_hidden": 4611686018427387904})",
       "\"decoder_hidden\" gives an LSTM state of more than 67108864 elements"},
      {R"({"cache_channel_shape": [1, 0, 70]})", "\"cache_channel_shape\" must have positive dimensions, got 0"},
      {R"({"cache_time_shape": [4294967296, 4294967296]})",
       "\"cache_time_shape\" describes more than 67108864 elements"},
      {R"({"cache_time_shape": []})", "\"cache_time_shape\" must list at least one dimension"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Every refusal shares the prefix "ASR processing failed: Invalid metadata.json: ", so only
    // the part naming the key differs between cases.
    EXPECT_EQ(errorOf(c.json), std::string("ASR processing failed: Invalid metadata.json: ") + c.message);
  }
  // A pre-encode cache of 0 frames is allowed: nothing is carried.
  EXPECT_EQ(parse(R"({"pre_encode_cache": 0})").preEncodeCache, 0);
}

// 320 and 0 are not supported chunk sizes. The sizes are listed in the order 1120, 560, 160, 80.
// Each one maps to a repository whose subPath equals its "nemotron_coreml_<ms>ms" folder.
TEST(NemotronChunkSize, rawValuesRepositoriesAndSubdirectories) {
  EXPECT_EQ(nemotronChunkSizeFromRawValue(80), NemotronChunkSize::ms80);
  EXPECT_EQ(nemotronChunkSizeFromRawValue(320), std::nullopt);
  EXPECT_EQ(nemotronChunkSizeFromRawValue(0), std::nullopt);
  const std::vector<std::pair<int, Repo>> expected = {{1120, Repo::nemotronStreaming1120},
                                                      {560, Repo::nemotronStreaming560},
                                                      {160, Repo::nemotronStreaming160},
                                                      {80, Repo::nemotronStreaming80}};
  ASSERT_EQ(kAllNemotronChunkSizes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const NemotronChunkSize size = kAllNemotronChunkSizes[i];
    EXPECT_EQ(rawValue(size), expected[i].first);
    EXPECT_EQ(repo(size), expected[i].second);
    EXPECT_EQ(subdirectory(size), "nemotron_coreml_" + std::to_string(expected[i].first) + "ms");
    EXPECT_EQ(VoxLattice::subPath(repo(size)), subdirectory(size));
  }
}

}  // namespace
}  // namespace VoxLattice
