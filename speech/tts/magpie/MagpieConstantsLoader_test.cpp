/*
 * Exercises MagpieConstantsLoader and MagpieModelConfig against folders that test helpers write
 * into temporary directories. Each scenario starts from a complete constants folder, damages one
 * file, and checks both the MagpieError kind and the start of its message through the failure
 * helper. It also covers how the config decodes each JSON key on its own, the ranges validate
 * enforces, and each outcome of the text end id lookup.
 */
#include "speech/tts/magpie/MagpieConstantsLoader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "speech/tts/magpie/MagpieError.h"
#include "testing/MagpieTestData.h"
#include "testing/OutputCapture.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;

// Returns the message of the MagpieError the call throws, after checking its kind; a call that
// returns normally records a test failure and yields an empty string. Other exception types are
// not caught and propagate to the test.
std::string failure(const std::function<void()>& call, MagpieError::Kind kind) {
  try {
    call();
  } catch (const MagpieError& error) {
    EXPECT_EQ(error.kind(), kind) << error.what();
    return error.what();
  }
  ADD_FAILURE() << "no MagpieError";
  return {};
}

void writeText(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// The helper's default folder gives dModel 4, context length 3, 2 codebooks, 12 decoder layers and
// text end id 7, as these checks expect.
TEST(MagpieConstantsLoader, loadsAChosenGeometry) {
  voxl::testing::TempDir dir;
  const fs::path folder = voxl::testing::writeMagpieConstants(dir.path() / "constants", {});
  // Only five speakers are loaded, so a sixth file with the wrong shape causes no error.
  voxl::testing::writeNpy(folder / "speaker_5.npy", {1}, {1});  // never read
  const MagpieConstantsBundle bundle = MagpieConstantsLoader::load(folder);
  EXPECT_EQ(bundle.config.dModel, 4);
  EXPECT_EQ(bundle.config.speakerContextLength, 3);
  EXPECT_EQ(bundle.config.numCodebooks, 2);
  EXPECT_EQ(bundle.config.numDecoderLayers, 12);
  ASSERT_EQ(bundle.speakerEmbeddings.size(), 5u);
  ASSERT_EQ(bundle.audioEmbeddings.size(), 2u);
  // Speaker arrays are speakerContextLength × dModel = 3 × 4 = 12 floats; element 5 is row 1,
  // column 1 in row-major order.
  EXPECT_EQ(bundle.speakerEmbeddings[4].size(), 12u);
  EXPECT_EQ(bundle.speakerEmbeddings[4][5], voxl::testing::magpieSpeakerValue(4, 5));
  // A codebook is numCodesPerCodebook × dModel = 2024 × 4 floats; index 4 * 2017 + 3 picks row
  // 2017, column 3, near the end, showing the whole array was read in order.
  EXPECT_EQ(bundle.audioEmbeddings[1].size(), 2024u * 4u);
  EXPECT_EQ(bundle.audioEmbeddings[1][4 * 2017 + 3], voxl::testing::magpieCodebookValue(1, 4 * 2017 + 3));
  EXPECT_EQ(bundle.textEosId, 7);
}

TEST(MagpieConstantsLoader, missingBadAndMisshapenFiles) {
  // Without constants.json the built-in geometry applies (with a warning), so the small
  // speaker files no longer fit.
  voxl::testing::TempDir plain;
  const fs::path defaults = voxl::testing::writeMagpieConstants(plain.path(), {.constantsJson = ""});
  std::string output;
  std::string message;
  {
    // The fallback warning is written to standard error, so it is captured there while the load
    // runs and fails.
    voxl::testing::OutputCapture capture(STDERR_FILENO);
    message = failure([&] { MagpieConstantsLoader::load(defaults); }, MagpieError::Kind::invalidNpyFile);
    output = capture.text();
  }
  EXPECT_NE(output.find("[WARN] [VoxLattice.MagpieConstantsLoader] constants.json missing; falling back to built-in "
                        "defaults"),
            std::string::npos);
  // The defaults expect 110 × 768 speaker arrays, so the first speaker file (3 × 4) fails the
  // shape check.
  EXPECT_EQ(message, "Invalid .npy file at speaker_0.npy: expected shape [110, 768], got [3, 4]");

  struct Case {
    std::function<void(const fs::path&)> damage;
    MagpieError::Kind kind;
    std::string message;
  };
  // Each case damages a single file of an otherwise valid folder; a JSON array, unparsable text or
  // an out-of-range key in constants.json are all invalidConstants.
  const Case cases[] = {
      {[](const fs::path& f) { fs::remove(f / "speaker_3.npy"); }, MagpieError::Kind::modelFileNotFound,
       "Magpie model file not found: speaker_3.npy"},
      {[](const fs::path& f) {
         voxl::testing::writeNpy(f / "speaker_1.npy", {3, 3}, std::vector<float>(9));
       },
       MagpieError::Kind::invalidNpyFile, "Invalid .npy file at speaker_1.npy: expected shape [3, 4], got [3, 3]"},
      {[](const fs::path& f) { fs::remove(f / "audio_embedding_1.npy"); }, MagpieError::Kind::modelFileNotFound,
       "Magpie model file not found: audio_embedding_1.npy"},
      {[](const fs::path& f) { writeText(f / "constants.json", "[1, 2]"); }, MagpieError::Kind::invalidConstants,
       "Magpie constants invalid: constants.json: the top level is not a JSON object"},
      {[](const fs::path& f) { writeText(f / "constants.json", "not json"); }, MagpieError::Kind::invalidConstants,
       "Magpie constants invalid: constants.json: "},
      {[](const fs::path& f) { writeText(f / "constants.json", R"({"d_model": 4, "num_decoder_layers": 13})"); },
       MagpieError::Kind::invalidConstants, "Magpie constants invalid: constants.json: num_decoder_layers = 13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    voxl::testing::TempDir dir;
    const fs::path folder = voxl::testing::writeMagpieConstants(dir.path(), {});
    c.damage(folder);
    // starts_with lets the messages carry trailing detail such as the allowed range.
    EXPECT_TRUE(failure([&] { MagpieConstantsLoader::load(folder); }, c.kind).starts_with(c.message));
  }

  // Two codebooks read only audio_embedding_0 and _1.
  voxl::testing::TempDir two;
  // A garbage file that is never opened shows that codebook files beyond numCodebooks are ignored.
  voxl::testing::writeMagpieConstants(two.path(), {.numCodebooks = 2});
  std::ofstream(two.path() / "audio_embedding_2.npy") << "garbage";
  EXPECT_EQ(MagpieConstantsLoader::load(two.path()).audioEmbeddings.size(), 2u);
}

// Each key is decoded on its own: a wrong type (a string d_model, a fractional head_dim) or an
// integer outside 32 bits keeps that key's default, unknown keys are ignored, and the other keys
// still apply.
TEST(MagpieModelConfig, decodesEachKeyOnItsOwnAndRefusesValuesThatCannotWork) {
  const auto config = MagpieModelConfig::fromJson(
      R"({"d_model": "wide", "num_codebooks": 2, "audio_eos_id": 3000000000, "head_dim": 1.5, "extra": 1})");
  EXPECT_EQ(config.dModel, 768);
  EXPECT_EQ(config.numCodebooks, 2);
  EXPECT_EQ(config.audioEosId, 2017);  // outside 32 bits: the default
  EXPECT_EQ(config.headDim, 64);
  EXPECT_NO_THROW(MagpieModelConfig{}.validate());

  struct Case {
    const char* json;
    const char* message;
  };
  // Range checks happen in validate, not in fromJson, so each case parses first and then
  // validates.
  const Case cases[] = {
      {R"({"num_decoder_layers": 13})", "num_decoder_layers = 13 (must be 1 to 12)"},
      {R"({"num_decoder_layers": 0})", "num_decoder_layers = 0 (must be 1 to 12)"},
      {R"({"num_codebooks": 11})", "num_codebooks = 11 (must be 1 to 10)"},
      {R"({"num_codebooks": 0})", "num_codebooks = 0 (must be 1 to 10)"},
      {R"({"num_codes_per_codebook": 2023})", "num_codes_per_codebook = 2023 (must be 2024 to 2147483647)"},
      {R"({"audio_bos_id": 2024})", "audio_bos_id = 2024 (must be 0 to 2023)"},
      {R"({"audio_eos_id": -1})", "audio_eos_id = -1 (must be 0 to 2023)"},
      {R"({"d_model": 0})", "d_model = 0 (must be 1 to 2147483647)"},
      {R"({"num_heads": -2})", "num_heads = -2 (must be 1 to 2147483647)"},
      {R"({"head_dim": 0})", "head_dim = 0 (must be 1 to 2147483647)"},
      {R"({"max_cache_length": 0})", "max_cache_length = 0 (must be 1 to 2147483647)"},
      {R"({"max_text_length": 0})", "max_text_length = 0 (must be 1 to 2147483647)"},
      {R"({"speaker_context_length": 512})", "speaker_context_length = 512 (must be 1 to 511)"},
      {R"({"d_model": 2000000})", "d_model = 2000000 (num_codes_per_codebook x d_model exceeds 2147483647 values)"},
      {R"({"max_cache_length": 99999999999})", "max_cache_length = 99999999999 (must be 1 to 2147483647)"},
      {R"({"max_cache_length": 10000000})",
       "max_cache_length = 10000000 (max_cache_length x num_heads x head_dim exceeds 2147483647 values)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(failure([&] { MagpieModelConfig::fromJson(c.json).validate(); }, MagpieError::Kind::invalidConstants),
              std::string("Magpie constants invalid: constants.json: ") + c.message);
  }
}

TEST(MagpieConstantsLoader, textEndIdFromTheMetadata) {
  struct Case {
    const char* metadata;  // nullptr: no file
    std::int32_t id;
  };
  // A string id, or an integer too wide for 32 bits, falls through to text_eos_id; a non-object,
  // unparsable text or a missing file gives 0; a negative id within range is returned as written.
  const Case cases[] = {
      {R"({"eos_token_id": 5, "text_eos_id": 3})", 5},
      {R"({"eos_token_id": "5", "text_eos_id": 3})", 3},
      {R"({"other": 1})", 0},
      {R"([5])", 0},
      {"{", 0},
      {nullptr, 0},
      {R"({"eos_token_id": 4294967296, "text_eos_id": 9})", 9},
      {R"({"eos_token_id": -3})", -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata ? c.metadata : "none");
    voxl::testing::TempDir dir;
    if (c.metadata) writeText(dir.path() / "tokenizer_metadata.json", c.metadata);
    EXPECT_EQ(MagpieConstantsLoader::loadTextEosId(dir.path()), c.id);
  }
}

}  // namespace
}  // namespace VoxLattice
