/*
 * Tests the Magpie tokenizers against a small fixture folder of tokenizer JSON files. It covers
 * phoneme, Mandarin and character encoding, bar-delimited IPA segmentation, and the end-of-text id
 * and padding added by MagpieTokenizer. It also covers how missing, malformed and unreadable files
 * are reported. Each test gets a fresh temporary folder, and several tests delete, rename or
 * overwrite files before building a tokenizer, so the order of steps inside a test matters.
 * Expected ids come from the fixture tables, not from real models.
 */
#include "speech/tts/magpie/MagpieTokenizer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "speech/tts/magpie/MagpieCharTokenizer.h"
#include "speech/tts/magpie/MagpieError.h"
#include "speech/tts/magpie/MagpieIpaOverride.h"
#include "speech/tts/magpie/MagpieMandarinTokenizer.h"
#include "speech/tts/magpie/MagpiePhonemeTokenizer.h"
#include "testing/MagpieTestData.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::int32_t>;

// The end-of-text id given to every MagpieTokenizer here. Expected vectors name it as kEos rather
// than spelling out its value.
constexpr std::int32_t kEos = 7;

// Runs the call, checks the MagpieError's kind and returns its message. A call that throws nothing
// records a failure and yields an empty string. Any other exception type escapes to the test.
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

class MagpieTokenizerTest : public ::testing::Test {
 protected:
  voxl::testing::TempDir dir_;
  // Members initialise in declaration order, so the temporary directory exists before the fixture
  // files are written into its tokenizer subfolder.
  fs::path folder_ = voxl::testing::writeMagpieTokenizerFiles(dir_.path() / "tokenizer");
};

TEST_F(MagpieTokenizerTest, phonemeTokenizersLookUpSpellAndSeparate) {
  const MagpiePhonemeTokenizer english(MagpieLanguage::english, folder_);
  const MagpiePhonemeTokenizer german(MagpieLanguage::german, folder_);
  struct Case {
    const MagpiePhonemeTokenizer* tokenizer;
    const char* text;
    Ids ids;
  };
  const Case cases[] = {
      {&english, "Hello, world", {40, 41, 42, 43, 2, 1, 32, 24, 27, 21, 13}},  // WORLD spelled
      {&english, "a  7", {10, 1, 1}},                                          // two spaces; no id for 7
      {&english, "don't", {13, 24, 23, 29}},                                   // the apostrophe separates
      {&german, "haus", {57, 110, 68}},
      {&german, "Haus", {87, 50, 70, 68}},             // case-sensitive miss: spelled
      {&german, "modern", {62, 64, 53, 54, 67, 113}},  // heteronym: spelled, not looked up
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.tokenizer->encode(c.text), c.ids);
  }
  EXPECT_EQ(english.encodeIpaTokens({"h", "o\u028A"}), (Ids{1, 40, 43}));  // the space id first
  // An IPA token missing from the language's map is an invalidConstants error that names both the
  // token and the map.
  EXPECT_EQ(failure([&] { english.encodeIpaTokens({"\u0292"}); }, MagpieError::Kind::invalidConstants),
            "Magpie constants invalid: IPA override token '\u0292' is not in en token2id map");
}

TEST_F(MagpieTokenizerTest, mandarinMatchesPhrasesThenCharactersThenLetters) {
  const MagpieMandarinTokenizer mandarin(folder_);
  // The longest phrase in the fixture phrase dictionary has four characters.
  EXPECT_EQ(mandarin.maxPhraseLength(), 4);
  struct Case {
    const char* text;
    Ids ids;
  };
  const Case cases[] = {
      {"\u4E2D\u56FD\u4EBA\u597D\u4EEC", {5, 6, 14, 7, 8, 14, 9, 10, 14, 3, 4, 14, 18}},  // longest, toneless men
      {"\u4E2D\u56FD\u4EBA", {5, 6, 11, 7, 8, 12, 9, 10, 12}},                            // two-character phrase
      {"\u4F60\u597D", {1, 2, 12, 3, 4, 13}},                                             // phrase over characters
      {"\u884C", {19, 20, 12, 3, 4, 14}},                                                 // two syllables
      {"ab?", {16, 17}},  // letter table; b's letter token is missing: its own id; ? dropped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mandarin.encode(c.text), c.ids);
  }
  EXPECT_EQ(mandarin.encodeIpaTokens({"zh", "ong"}), (Ids{5, 6}));
  EXPECT_EQ(failure([&] { mandarin.encodeIpaTokens({"q"}); }, MagpieError::Kind::invalidConstants),
            "Magpie constants invalid: IPA override token 'q' is not in mandarin token2id map");

  // Removing the phrase dictionary does not stop the build. The tokenizer falls back to one
  // character at a time, which changes only the third id of the two-character case above, from 12
  // to 13.
  fs::remove(folder_ / "mandarin_pypinyin_phrase_dict.json");
  const MagpieMandarinTokenizer perCharacter(folder_);
  EXPECT_EQ(perCharacter.maxPhraseLength(), 1);
  EXPECT_EQ(perCharacter.encode("\u4F60\u597D"), (Ids{1, 2, 13, 3, 4, 13}));
}

TEST_F(MagpieTokenizerTest, ipaSpansEndIdAndPadding) {
  using Segment = MagpieIpaOverride::Segment;
  struct Case {
    const char* text;
    std::vector<Segment> segments;
  };
  // A matched pair of bars becomes a phoneme segment split on spaces. A bar with no partner stays
  // in the plain text. Empty or blank spans between bars vanish while the text around them stays
  // split. A lone bar is plain text, and an empty string gives no segments.
  const Case cases[] = {
      {"Say |h \u0259 l o\u028A| now",
       {Segment::plain("Say "), Segment::phonemes({"h", "\u0259", "l", "o\u028A"}), Segment::plain(" now")}},
      {"a|b", {Segment::plain("a"), Segment::plain("|b")}},
      {"x||y| |z", {Segment::plain("x"), Segment::plain("y"), Segment::plain("z")}},
      {"|", {Segment::plain("|")}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MagpieIpaOverride::segment(c.text), c.segments);
  }

  MagpieTokenizer tokenizer(folder_, kEos);
  MagpieSynthesisOptions options;
  // The plain part and the span are encoded separately and joined. "Say " gives the first four
  // ids, and the span gives the next three, starting with the space id. kEos lands at index 7, so
  // realLength is 8 and index 8 is padding.
  const auto said = tokenizer.tokenize("Say |h o\u028A|", MagpieLanguage::english, options);
  EXPECT_EQ(said.realLength, 8);
  EXPECT_EQ(Ids(said.paddedIds.begin(), said.paddedIds.begin() + 9), (Ids{28, 10, 34, 1, 1, 40, 43, kEos, 0}));
  EXPECT_EQ(said.mask[7], 1.0f);
  EXPECT_EQ(said.mask[8], 0.0f);
  options.allowIpaOverride = false;  // bars reach the tokenizer, which has no id for them
  // realLength 3 counts kEos, so the text gives two ids and the bar none.
  EXPECT_EQ(tokenizer.tokenize("A|B", MagpieLanguage::english, options).realLength, 3);
  options.allowIpaOverride = true;
  // "bon" gives 2, 3, 4, and the span |b| gives b's id 2 again. The character tokenizer also takes
  // phoneme spans.
  const auto french = tokenizer.tokenize("bon|b|\u00E9", MagpieLanguage::french, options);  // é dropped
  EXPECT_EQ(Ids(french.paddedIds.begin(), french.paddedIds.begin() + 5), (Ids{2, 3, 4, 2, kEos}));
  // The character tokenizer rejects an unknown IPA token with the same error kind as the phoneme
  // tokenizer.
  EXPECT_EQ(failure([&] { tokenizer.tokenize("|\u0292|", MagpieLanguage::french, options); },
                    MagpieError::Kind::invalidConstants),
            "Magpie constants invalid: IPA override token '\u0292' is not in fr token2id map");

  // Empty text still yields the full 256-position input holding only kEos.
  const auto empty = tokenizer.tokenize("", MagpieLanguage::english, options);
  EXPECT_EQ(empty.realLength, 1);
  EXPECT_EQ(empty.paddedIds[0], kEos);
  EXPECT_EQ(empty.paddedIds.size(), 256u);
  EXPECT_EQ(empty.mask.size(), 256u);
  EXPECT_EQ(std::count(empty.mask.begin(), empty.mask.end(), 1.0f), 1);

  EXPECT_EQ(tokenizer.pad({.tokenIds = {5, kEos}}).realLength, 2);  // the end id is not doubled
  // 255 ids plus a final kEos fill exactly 256. After the last id is changed to 5, padded appends
  // kEos, reaching 257, one past the limit, and error.number() reports that count.
  Ids full(255, 5);
  full.push_back(kEos);
  EXPECT_EQ(tokenizer.pad({.tokenIds = full}).realLength, 256);
  full.back() = 5;
  try {
    tokenizer.pad({.tokenIds = full});
    ADD_FAILURE() << "accepted";
  } catch (const MagpieError& error) {
    EXPECT_EQ(error.kind(), MagpieError::Kind::textTooLong);
    EXPECT_EQ(error.number(), 257);
  }
}

// Each case builds a fresh folder, removes or overwrites one file, and expects tokenizer() to fail
// with the given kind and message. Ids beyond the 32-bit range are rejected on both the positive
// and the negative side.
TEST_F(MagpieTokenizerTest, missingAndBadFilesAreReportedAndNotKept) {
  struct Case {
    const char* file;
    std::string content;  // empty: removed
    MagpieLanguage language;
    MagpieError::Kind kind;
    const char* message;
  };
  const Case cases[] = {
      {"french_chartokenizer_token2id.json", "", MagpieLanguage::french, MagpieError::Kind::tokenizerDataMissing,
       "Tokenizer data missing for french_chartokenizer_token2id: french_chartokenizer_token2id.json"},
      {"german_phoneme_phoneme_dict.json", "", MagpieLanguage::german, MagpieError::Kind::tokenizerDataMissing,
       "Tokenizer data missing for german_phoneme_phoneme_dict: german_phoneme_phoneme_dict.json"},
      {"mandarin_phoneme_tone_dict.json", "", MagpieLanguage::mandarin, MagpieError::Kind::tokenizerDataMissing,
       "Tokenizer data missing for mandarin: mandarin_phoneme_tone_dict.json"},
      {"hindi_chartokenizer_token2id.json", R"({"a": 4294967296})", MagpieLanguage::hindi,
       MagpieError::Kind::invalidConstants,
       "Magpie constants invalid: hindi_chartokenizer_token2id.json: id 4294967296 of token 'a' does not fit 32 bits"},
      {"hindi_chartokenizer_token2id.json", R"({"a": -2147483649})", MagpieLanguage::hindi,
       MagpieError::Kind::invalidConstants,
       "Magpie constants invalid: hindi_chartokenizer_token2id.json: id -2147483649 of token 'a' does not fit 32 bits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    voxl::testing::TempDir dir;
    const fs::path folder = voxl::testing::writeMagpieTokenizerFiles(dir.path());
    if (c.content.empty()) {
      fs::remove(folder / c.file);
    } else {
      std::ofstream(folder / c.file) << c.content;
    }
    MagpieTokenizer tokenizer(folder, kEos);
    EXPECT_EQ(failure([&] { tokenizer.tokenizer(c.language); }, c.kind), c.message);
  }

  // A failed build is tried again once the file is there; a built one is kept.
  voxl::testing::TempDir dir;
  const fs::path folder = voxl::testing::writeMagpieTokenizerFiles(dir.path());
  // The file is moved out of the folder rather than deleted, so it can be put back unchanged for
  // the retry.
  fs::rename(folder / "french_chartokenizer_token2id.json", dir.path() / "saved.json");
  MagpieTokenizer tokenizer(folder, kEos);
  EXPECT_THROW(tokenizer.tokenizer(MagpieLanguage::french), MagpieError);
  fs::rename(dir.path() / "saved.json", folder / "french_chartokenizer_token2id.json");
  const auto french = tokenizer.tokenizer(MagpieLanguage::french);
  fs::remove(folder / "french_chartokenizer_token2id.json");
  // This compares shared_ptr values, so it proves the cached instance came back even though its
  // file is now gone.
  EXPECT_EQ(tokenizer.tokenizer(MagpieLanguage::french), french);
  EXPECT_EQ(french->language(), MagpieLanguage::french);

  // A token-to-id value that is not a number surfaces as the JSON library's exception, not as a
  // MagpieError.
  std::ofstream(folder / "english_phoneme_token2id.json") << R"({"a": "one"})";
  EXPECT_THROW(MagpiePhonemeTokenizer(MagpieLanguage::english, folder), nlohmann::json::exception);
  // A damaged heteronym list is simply empty.
  std::ofstream(folder / "german_phoneme_heteronyms.json") << "{";
  // With the heteronym list unusable, "modern" is looked up in the dictionary, and the middle ids
  // differ from the spelled result in the first test.
  EXPECT_EQ(MagpiePhonemeTokenizer(MagpieLanguage::german, folder).encode("modern"), (Ids{62, 64, 53, 111, 112, 113}));
}

TEST_F(MagpieTokenizerTest, unreadableFilesCarryTheirCause) {
  struct Case {
    const char* file;
    std::function<void(const fs::path&)> load;
  };
  const auto english = [](const fs::path& folder) { MagpiePhonemeTokenizer(MagpieLanguage::english, folder); };
  const Case cases[] = {
      {"english_phoneme_token2id.json", english},
      {"english_phoneme_phoneme_dict.json", english},
      {"mandarin_phoneme_tone_dict.json", [](const fs::path& folder) { MagpieMandarinTokenizer{folder}; }},
  };
  for (const Case& c : cases) {
    // A folder in the file's place opens but cannot be read; a file without read
    // permission cannot be opened, except by the superuser.
    for (const bool folder : {true, false}) {
      // Root can read a file with no permission bits, so that variant would load and is skipped.
      if (!folder && geteuid() == 0) continue;
      SCOPED_TRACE(std::string(c.file) + (folder ? " (a folder)" : " (no permission)"));
      voxl::testing::TempDir dir;
      const fs::path tokenizer = voxl::testing::writeMagpieTokenizerFiles(dir.path());
      const fs::path file = tokenizer / c.file;
      if (folder) {
        fs::remove(file);
        fs::create_directory(file);
      } else {
        fs::permissions(file, fs::perms::none);
      }
      try {
        c.load(tokenizer);
        ADD_FAILURE() << "loaded";
      } catch (const fs::filesystem_error& error) {
        // The cause reaches the caller as a std::filesystem error carrying the error code and the
        // offending path, not wrapped in a MagpieError. The next catch turns any other exception
        // into a failure.
        EXPECT_TRUE(error.code() == (folder ? std::errc::is_a_directory : std::errc::permission_denied))
            << error.what();
        EXPECT_EQ(error.path1(), file);
      } catch (const std::exception& error) {
        ADD_FAILURE() << "not a filesystem_error: " << error.what();
      }
    }
  }
}

}  // namespace
}  // namespace VoxLattice
