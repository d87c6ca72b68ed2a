#include "speech/tts/frontend/mandarin/MandarinPolyphoneCatalog.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using Labels = std::vector<std::int64_t>;

TEST(MandarinPolyphoneCatalog, numbersLabelsInScalarOrderAndKeepsCandidatesInFileOrder) {
  // CRLF and LF line ends mixed, an indented comment, a blank line, a duplicate line,
  // blanks as the separator, and a label first met on the last line that sorts first.
  const MandarinPolyphoneCatalog catalog(
      "  # comment\r\n行\tㄒㄧㄥˊ\r\n\r\n行 ㄏㄤˊ\n行\tㄒㄧㄥˊ\n长\t  ㄓㄤˇ  \n长\tㄔㄤˊ\r\n中\tㄅ\n");
  EXPECT_EQ(catalog.chars(), (std::vector<std::string>{"行", "长", "中"}));
  // By scalar: ㄅ U+3105 < ㄏ U+310F < ㄒ U+3112 < ㄓ U+3113 < ㄔ U+3114; a prefix first.
  EXPECT_EQ(catalog.labels(), (std::vector<std::string>{"ㄅ", "ㄏㄤˊ", "ㄒㄧㄥˊ", "ㄓㄤˇ", "ㄔㄤˊ"}));
  ASSERT_NE(catalog.candidates("行"), nullptr);
  EXPECT_EQ(*catalog.candidates("行"), (Labels{2, 1}));
  EXPECT_EQ(*catalog.candidates("长"), (Labels{3, 4}));
  EXPECT_EQ(*catalog.candidates("中"), (Labels{0}));
  EXPECT_EQ(catalog.candidates("好"), nullptr);
  EXPECT_EQ(catalog.charIndex().at("长"), 1);
  EXPECT_EQ(catalog.bopomofo(3), "ㄓㄤˇ");
  EXPECT_EQ(catalog.bopomofoDigitForm(3), "ㄓㄤ3");
  EXPECT_EQ(catalog.bopomofo(-1), std::nullopt);
  EXPECT_EQ(catalog.bopomofo(5), std::nullopt);
  EXPECT_EQ(catalog.bopomofoDigitForm(5), std::nullopt);

  const MandarinPolyphoneCatalog labelPrefix("a\tㄅㄚ\nb\tㄅ\n");
  EXPECT_EQ(labelPrefix.labels(), (std::vector<std::string>{"ㄅ", "ㄅㄚ"}));
}

TEST(MandarinPolyphoneCatalog, commentsOnlyGiveAnEmptyCatalog) {
  const MandarinPolyphoneCatalog catalog("# nothing\n\n   \n");
  EXPECT_TRUE(catalog.chars().empty());
  EXPECT_TRUE(catalog.labels().empty());
  EXPECT_TRUE(catalog.candidatesByChar().empty());
  EXPECT_EQ(catalog.candidates("行"), nullptr);
  EXPECT_EQ(catalog.bopomofo(0), std::nullopt);
}

TEST(MandarinPolyphoneCatalog, toneDigitForm) {
  const struct {
    const char* label;
    const char* digits;
  } cases[] = {
      {"ㄓㄨㄥˋ", "ㄓㄨㄥ4"}, {"ㄏㄤˊ", "ㄏㄤ2"},  {"ㄓㄤˇ", "ㄓㄤ3"}, {"ㄉㄜ˙", "ㄉㄜ5"},
      {"ㄓㄨㄥ", "ㄓㄨㄥ1"},  {"˙ㄉㄜ", "˙ㄉㄜ1"}, {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm(c.label), c.digits);
  }
}

TEST(MandarinPolyphoneCatalog, malformedLinesStopTheParse) {
  const struct {
    const char* text;
    const char* detail;
  } cases[] = {
      // A reading-less line; trailing blanks (an ideographic one too) are trimmed first.
      {"行\tㄏㄤˊ\n行 \u3000\r\n", "expected '<hanzi><sep><bopomofo>', got '行'"},
      {"银行\tㄏㄤˊ\n", "expected single hanzi in column 1, got '银行'"},
      // Leading tabs are trimmed, so the line is well formed; the second is not.
      {"\t行\tㄏㄤˊ\nab c\n", "expected single hanzi in column 1, got 'ab'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      MandarinPolyphoneCatalog catalog(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const MandarinPolyphoneCatalog::LoadError& e) {
      EXPECT_EQ(e.what(), "POLYPHONIC_CHARS.txt parse error: " + std::string(c.detail));
      EXPECT_EQ(e.detail(), c.detail);
      EXPECT_EQ(e.kind(), MandarinPolyphoneCatalog::LoadError::Kind::malformed);
    }
  }
}

TEST(MandarinPolyphoneCatalog, loadsFilesAndRefusesUnreadableOrBrokenOnes) {
  voxl::testing::TempDir dir;
  std::ofstream(dir.path() / "POLYPHONIC_CHARS.txt") << "行\tㄏㄤˊ\n";
  std::ofstream(dir.path() / "bad.txt") << "\xFF\n";
  EXPECT_EQ(MandarinPolyphoneCatalog::load(dir.path() / "POLYPHONIC_CHARS.txt").labels().size(), 1u);
  EXPECT_THROW(MandarinPolyphoneCatalog::load(dir.path() / "missing.txt"), std::filesystem::filesystem_error);
  EXPECT_THROW(MandarinPolyphoneCatalog::load(dir.path() / "bad.txt"), MandarinPolyphoneCatalog::LoadError);
}

}  // namespace
}  // namespace VoxLattice
