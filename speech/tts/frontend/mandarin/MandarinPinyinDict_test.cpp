/*
 * Builds dictionary bytes with helpers that mirror the two record layouts, then checks
 * MandarinPinyinDict against them. The tests cover parsing, later duplicates replacing earlier
 * ones, and the part name reported for each kind of truncation or bad UTF-8. They also cover
 * maxPhraseCharCount counting user-perceived characters, and load reading real files in a
 * temporary directory and passing file errors on.
 */
#include "speech/tts/frontend/mandarin/MandarinPinyinDict.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using Bytes = std::vector<std::uint8_t>;

void appendText(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

// One length-prefixed reading.
void appendReading(Bytes& out, const std::string& text) {
  // The length is cut to one byte, so these helpers only encode readings shorter than 256 bytes.
  out.push_back(static_cast<std::uint8_t>(text.size()));
  appendText(out, text);
}

Bytes singleRecord(std::uint32_t scalar, const std::vector<std::string>& readings) {
  // Scalar in little-endian order, then the one-byte reading count.
  Bytes out = {static_cast<std::uint8_t>(scalar), static_cast<std::uint8_t>(scalar >> 8),
               static_cast<std::uint8_t>(scalar >> 16), static_cast<std::uint8_t>(scalar >> 24),
               static_cast<std::uint8_t>(readings.size())};
  for (const auto& reading : readings) appendReading(out, reading);
  return out;
}

Bytes phraseRecord(const std::string& phrase, const std::vector<std::string>& syllables) {
  // Phrase length as u16, low byte first.
  Bytes out = {static_cast<std::uint8_t>(phrase.size()), static_cast<std::uint8_t>(phrase.size() >> 8)};
  appendText(out, phrase);
  out.push_back(static_cast<std::uint8_t>(syllables.size()));
  for (const auto& syllable : syllables) appendReading(out, syllable);
  return out;
}

// Concatenates records so a test can list them in file order.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// 0x4E00 appears twice and the later list wins, so four distinct scalars remain. An empty list and
// a list holding one empty reading are both kept as given.
TEST(MandarinPinyinDict, parsesSinglesWithLaterRecordsWinningAndEmptyLists) {
  const Bytes data = singleRecord(0x4E2D, {"zhōng", "zhòng"}) + singleRecord(0x4E00, {"yī"}) +
                     singleRecord(0x4E00, {"yí", "yì"}) + singleRecord(0x9FA5, {}) + singleRecord(0x4E8C, {""});
  const auto table = MandarinPinyinDict::parseSingles(data);
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table.at(0x4E2D), (std::vector<std::string>{"zhōng", "zhòng"}));
  EXPECT_EQ(table.at(0x4E00), (std::vector<std::string>{"yí", "yì"}));
  EXPECT_TRUE(table.at(0x9FA5).empty());
  EXPECT_EQ(table.at(0x4E8C), (std::vector<std::string>{""}));
  // Empty data never enters the parse loop and gives an empty table.
  EXPECT_TRUE(MandarinPinyinDict::parseSingles({}).empty());
}

TEST(MandarinPinyinDict, parsesPhrasesWithTwoByteLengthLowByteFirst) {
  // 0x0102 = 258 bytes of phrase text: 86 three-byte hanzi.
  std::string longPhrase;
  for (int i = 0; i < 86; ++i) longPhrase += "中";
  // 258 needs both length bytes, so a reversed byte order would read a different length.
  ASSERT_EQ(longPhrase.size(), 0x0102u);
  const Bytes longRecord = phraseRecord(longPhrase, {"zhōng"});
  ASSERT_EQ(longRecord[0], 0x02);  // low byte first
  ASSERT_EQ(longRecord[1], 0x01);
  // The first and last records share the key "中国", with the long record between them; the last
  // record wins.
  const Bytes data = phraseRecord("中国", {"zhōng", "guó"}) + longRecord + phraseRecord("中国", {"zhong1", "guo2"});
  const auto table = MandarinPinyinDict::parsePhrases(data);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at("中国"), (std::vector<std::string>{"zhong1", "guo2"}));
  EXPECT_EQ(table.at(longPhrase), (std::vector<std::string>{"zhōng"}));
}

TEST(MandarinPinyinDict, reportsWhereTheDataBreaks) {
  const Bytes good = singleRecord(0x4E2D, {"zhōng"});
  const Bytes goodPhrase = phraseRecord("中国", {"zhōng", "guó"});
  struct Case {
    const char* name;
    bool phrases;
    Bytes data;
    const char* part;
  };
  // Each case breaks in one place. Four bytes are short of the five-byte header. A count of 1 has
  // no reading byte, and length 3 has only 2 bytes. 0xC3 0x28 has a bad continuation byte, and ED
  // A0 80 encodes the surrogate U+D800. Count 2 supplies one syllable, length 4 has 1 byte, and C0
  // AF is an overlong form.
  const std::vector<Case> cases = {
      {"four bytes of a new record", false, good + Bytes{0x2D, 0x4E, 0, 0}, "singles"},
      {"count without readings", false, Bytes{0x2D, 0x4E, 0, 0, 1}, "singles pinyin"},
      {"reading longer than the data", false, Bytes{0x2D, 0x4E, 0, 0, 1, 3, 'a', 'b'}, "singles pinyin payload"},
      {"reading not UTF-8", false, Bytes{0x2D, 0x4E, 0, 0, 1, 2, 0xC3, 0x28}, "singles pinyin utf8"},
      {"two bytes of a new phrase", true, goodPhrase + Bytes{2, 0}, "phrases"},
      {"phrase without count byte", true, Bytes{2, 0, 'a', 'b'}, "phrases payload"},
      {"phrase not UTF-8 (surrogate)", true, Bytes{3, 0, 0xED, 0xA0, 0x80, 0}, "phrases utf8"},
      {"count without syllables", true, Bytes{1, 0, 'a', 2, 1, 'x'}, "phrases pinyin"},
      {"syllable longer than the data", true, Bytes{1, 0, 'a', 1, 4, 'x'}, "phrases pinyin payload"},
      {"syllable not UTF-8 (overlong)", true, Bytes{1, 0, 'a', 1, 2, 0xC0, 0xAF}, "phrases pinyin utf8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      if (c.phrases) {
        MandarinPinyinDict::parsePhrases(c.data);
      } else {
        MandarinPinyinDict::parseSingles(c.data);
      }
      // Reached only when parsing returned instead of throwing.
      ADD_FAILURE() << "no error";
    } catch (const MandarinPinyinDict::LoadError& error) {
      EXPECT_EQ(error.part(), c.part);
      EXPECT_EQ(std::string(error.what()), std::string("Mandarin G2P dict ") + c.part + " is truncated");
    }
  }
}

TEST(MandarinPinyinDict, maxPhraseCharCountCountsUserPerceivedCharacters) {
  // An empty phrase table still reports 1.
  EXPECT_EQ(MandarinPinyinDict({}, {}).maxPhraseCharCount(), 1);
  EXPECT_EQ(MandarinPinyinDict({{"中", {"zhōng"}}}, {}).maxPhraseCharCount(), 1);
  EXPECT_EQ(MandarinPinyinDict({{"中国", {"a", "b"}}, {"中华民国", {"a", "b", "c", "d"}}, {"国", {"c"}}}, {})
                .maxPhraseCharCount(),
            4);
  // Five scalars but two characters (base letters with combining marks) do not beat three.
  EXPECT_EQ(MandarinPinyinDict({{"a\u0301\u0302e\u0301", {}}, {"天安门", {}}}, {}).maxPhraseCharCount(), 3);
}

TEST(MandarinPinyinDict, loadsBothFilesAndPassesFileErrorsOn) {
  voxl::testing::TempDir dir;
  const auto write = [&](const char* name, const Bytes& data) {
    // The temporary stream is destroyed at the end of the statement, which writes the file before
    // load reads it.
    std::ofstream(dir.path() / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  };
  write("pinyin_single.bin", singleRecord(0x4E2D, {"zhōng"}));
  write("pinyin_phrases.bin", phraseRecord("中国人", {"zhōng", "guó", "rén"}));
  const auto dict = MandarinPinyinDict::load(dir.path() / "pinyin_single.bin", dir.path() / "pinyin_phrases.bin");
  EXPECT_EQ(dict.singles().at(0x4E2D), (std::vector<std::string>{"zhōng"}));
  EXPECT_EQ(dict.phrases().at("中国人").size(), 3u);
  // The count comes from the parse inside load, not from a rescan by the public constructor.
  EXPECT_EQ(dict.maxPhraseCharCount(), 3);

  // The missing singles file fails on read, before the phrases file is used.
  EXPECT_THROW(MandarinPinyinDict::load(dir.path() / "missing.bin", dir.path() / "pinyin_phrases.bin"),
               std::filesystem::filesystem_error);
  // One byte is shorter than the three-byte minimum phrase record, so parsing throws LoadError
  // with part "phrases".
  write("broken.bin", Bytes{1});
  EXPECT_THROW(MandarinPinyinDict::load(dir.path() / "pinyin_single.bin", dir.path() / "broken.bin"),
               MandarinPinyinDict::LoadError);
}

}  // namespace
}  // namespace VoxLattice
