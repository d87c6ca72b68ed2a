/*
 * Tests the language mapping and MultilingualG2PModel using builder-written model folders. The
 * fixture's encoder and decoder echo the prompt bytes back, and scripted decoders replay a fixed
 * id sequence. The fixture removes "CI" so load failures throw. Cases that script the decoder
 * rewrite it and build a new model each time.
 */
#include "speech/tts/frontend/MultilingualG2PModel.h"

#include <gtest/gtest.h>

#include "testing/G2PModelBuilder.h"
#include "testing/ScopedEnvironment.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using Language = MultilingualG2PLanguage;
using Phonemes = std::optional<std::vector<std::string>>;
using voxl::testing::ScopedEnvironment;
using voxl::testing::TempDir;

// This builds the expected list of one-character strings from literals.
std::vector<std::string> characters(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

// This mirrors the model's input encoding: each UTF-8 byte as an unsigned value plus 3.
std::vector<std::int32_t> byteIds(const std::string& text) {
  std::vector<std::int32_t> ids;
  for (const char c : text) ids.push_back(static_cast<unsigned char>(c) + 3);
  return ids;
}

TEST(MultilingualG2PLanguage, codesPrefixesAndVoices) {
  struct Case {
    Language language;
    const char* code;
    const char* female;
    const char* male;
  };
  // The rows are in declaration order, because each is also compared with
  // kAllMultilingualG2PLanguages at the same index.
  const Case cases[] = {
      {Language::americanEnglish, "eng-us", "af_heart", "am_adam"},
      {Language::britishEnglish, "eng-uk", "bf_emma", "bm_george"},
      {Language::spanish, "spa", "ef_dora", "em_alex"},
      {Language::french, "fra", "ff_siwis", "fm_x"},
      {Language::hindi, "hin", "hf_alpha", "hm_omega"},
      {Language::italian, "ita", "if_sara", "im_nicola"},
      {Language::japanese, "jpn", "jf_alpha", "jm_kumo"},
      {Language::brazilianPortuguese, "por-bz", "pf_dora", "pm_alex"},
      {Language::mandarinChinese, "cmn", "zf_xiaobei", "zm_yunxi"},
  };
  // This stops the loop from silently checking fewer languages if the enumeration grows.
  ASSERT_EQ(std::size(cases), kAllMultilingualG2PLanguages.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.code);
    EXPECT_EQ(kAllMultilingualG2PLanguages[i], c.language);
    EXPECT_EQ(charsiuCode(c.language), c.code);
    EXPECT_EQ(multilingualG2PLanguageFromCharsiuCode(c.code), c.language);
    EXPECT_EQ(prefix(c.language), "<" + std::string(c.code) + ">: ");
    EXPECT_EQ(multilingualG2PLanguageFromKokoroVoice(c.female), c.language);
    EXPECT_EQ(multilingualG2PLanguageFromKokoroVoice(c.male), c.language);
  }
  // These names fail for five reasons: empty, one character, wrong case, unknown letter, and an
  // accented "a" that forms one character with its mark.
  for (const char* voice : {"", "a", "Af_heart", "AF", "xf_voice", "a\u0301f"}) {
    SCOPED_TRACE(voice);
    EXPECT_EQ(multilingualG2PLanguageFromKokoroVoice(voice), std::nullopt);
  }
  EXPECT_EQ(multilingualG2PLanguageFromKokoroVoice("zf"), Language::mandarinChinese);
  EXPECT_EQ(multilingualG2PLanguageFromCharsiuCode("ENG-US"), std::nullopt);
}

class MultilingualG2PModelTest : public ::testing::Test {
 protected:
  // This writes the echoing encoder and decoder, so a word's output reveals the whole prompt that
  // was sent.
  MultilingualG2PModelTest() { voxl::testing::writeMultilingualG2PFiles(dir_.path()); }

  TempDir dir_;
  // With "CI" removed, a missing model throws instead of giving an absent result.
  ScopedEnvironment env_{{"CI", std::nullopt}};
};

// The prompt's space is a blank, so "<eng-us>: hi" comes back as eleven characters without it.
TEST_F(MultilingualG2PModelTest, echoedBytesComeBackAsCharactersWithoutBlanks) {
  MultilingualG2PModel model(dir_.path());
  // The echoing decoder repeats the prompt too, so the prefix is seen to be encoded.
  EXPECT_EQ(model.phonemize("hi", Language::americanEnglish),
            characters({"<", "e", "n", "g", "-", "u", "s", ">", ":", "h", "i"}));
  // Every UTF-8 byte of a non-ASCII word travels; the accent stays on its letter.
  EXPECT_EQ(model.phonemize("e\u0301t\u00e9", Language::french),
            characters({"<", "f", "r", "a", ">", ":", "e\u0301", "t", "\u00e9"}));
  // An empty word still sends the prompt.
  EXPECT_EQ(model.phonemize("", Language::mandarinChinese), characters({"<", "c", "m", "n", ">", ":"}));
}

TEST_F(MultilingualG2PModelTest, scriptedDecoderResults) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> script;
    Phonemes expected;
  };
  // The no-break space is two UTF-8 bytes, each sent as its own id. The test expects it to be
  // dropped as a blank along with the space and tab, while the newline stays. The end id 1 is
  // appended so decoding stops after the script.
  std::vector<std::int32_t> blanks = byteIds("a b\t\u00a0c\n");
  blanks.push_back(1);
  std::vector<std::int32_t> onlyBlanks = byteIds(" \t ");
  onlyBlanks.push_back(1);
  const Case cases[] = {
      {"blanks dropped, line break kept", blanks, characters({"a", "b", "c", "\n"})},
      {"only blanks", onlyBlanks, std::vector<std::string>{}},
      {"no byte at all", {0, 2, 1}, std::nullopt},
      {"invalid UTF-8", {0xFF + 3, 1}, std::nullopt},
      {"a lone continuation byte", {0x80 + 3, 'a' + 3, 1}, std::nullopt},
      {"pad and low ids dropped", {0, 'o' + 3, 2, 'k' + 3, 1}, characters({"o", "k"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rewrites the decoder and builds a new model, so no case sees the previous script.
    voxl::testing::writeScriptedMultilingualG2PDecoder(dir_.path(), c.script);
    EXPECT_EQ(MultilingualG2PModel(dir_.path()).phonemize("w", Language::spanish), c.expected);
  }
}

// A script without the end id runs to the cap: 128 copies of "a".
TEST_F(MultilingualG2PModelTest, decoderThatNeverEndsStopsAfter128Steps) {
  voxl::testing::writeScriptedMultilingualG2PDecoder(dir_.path(), {'a' + 3});
  const Phonemes result = MultilingualG2PModel(dir_.path()).phonemize("w", Language::italian);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->size(), 128u);
}

// A single instance goes from failing, to absent under CI, to loading once the files appear.
TEST_F(MultilingualG2PModelTest, missingModelsFailOrGiveNoResultUnderCI) {
  TempDir empty;
  MultilingualG2PModel model(empty.path());
  try {
    model.phonemize("w", Language::hindi);
    ADD_FAILURE() << "no error";
  } catch (const MultilingualG2PError& e) {
    EXPECT_EQ(e.kind(), MultilingualG2PError::Kind::modelLoadFailed);
    EXPECT_EQ(std::string(e.what()),
              "Failed to load multilingual G2P CoreML model: MultilingualG2PEncoder.mlmodelc not found at " +
                  (empty.path() / "MultilingualG2PEncoder.mlmodelc").string());
  }
  {
    // An empty value still sets the variable, and only its presence matters.
    ScopedEnvironment ci({{"CI", ""}});
    EXPECT_EQ(model.phonemize("w", Language::hindi), std::nullopt);
    EXPECT_THROW(model.ensureModelsAvailable(), MultilingualG2PError);
  }
  // Placed by hand later: the next call loads.
  fs::copy(dir_.path(), empty.path(), fs::copy_options::recursive);
  EXPECT_EQ(model.phonemize("", Language::japanese), characters({"<", "j", "p", "n", ">", ":"}));
}

// This checks the fixed prediction messages and the shared instance's logger names without loading
// any model.
TEST(MultilingualG2PError, messages) {
  EXPECT_STREQ(MultilingualG2PError::encoderPredictionFailed().what(), "Multilingual G2P encoder prediction failed.");
  EXPECT_STREQ(MultilingualG2PError::decoderPredictionFailed().what(), "Multilingual G2P decoder prediction failed.");
  EXPECT_EQ(MultilingualG2PModel::shared().logger().category(), "MultilingualG2PModel");
  EXPECT_EQ(MultilingualG2PModel::shared().logger().subsystem(), "com.voxlattice.tts");
}

}  // namespace
}  // namespace VoxLattice
