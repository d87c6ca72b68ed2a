/*
 * Checks the text cleanup with table-driven input/output pairs. It checks id and mask encoding
 * against a small identity-style table, truncation at 128 scalars and exact language matching. It
 * also checks mask construction on its own.
 */
#include "speech/tts/voices/supertonic/Supertonic3UnicodeProcessor.h"

#include <gtest/gtest.h>

#include <numeric>

#include "speech/tts/voices/supertonic/Supertonic3Error.h"

namespace VoxLattice {
namespace {

TEST(Supertonic3UnicodeProcessor, preprocessCleansAndTags) {
  struct Case {
    const char* input;
    const char* lang;
    const char* expected;
  };
  // Expected strings follow the fixed rewrite order in preprocess. Each one ends in a closing
  // mark, with a period added only where the cleaned text lacked one.
  const Case cases[] = {
      {"Hello world", "en", "<en>Hello world.</en>"},
      {"Really?", "en", "<en>Really?</en>"},
      {"Don\u2019t \u2014 stop", "en", "<en>Don't - stop.</en>"},
      {"Contact me @home , e.g., now", "en", "<en>Contact me at home, for example, now.</en>"},
      {"\U0001F600\U0001F680\u2600", "en", "<en></en>"},
      {"\u201CQuoted\u201D", "en", "<en>\"Quoted\"</en>"},
      {"a_b [c] d|e/f #g \u2192 h", "en", "<en>a b c d e f g h.</en>"},
      {"wait\u2026", "en", "<en>wait...</en>"},
      {"He said \"\"hi\"\"", "en", "<en>He said \"hi\"</en>"},
      {"  many\n\n  blanks\there  ", "en", "<en>many blanks here.</en>"},
      {"back\\slash \u00A9 x", "en", "<en>backslash x.</en>"},
      {"i.e., this", "en", "<en>that is, this.</en>"},
      {"\u3053\u3093\u306B\u3061\u306F\u3002", "ja", "<ja>\u3053\u3093\u306B\u3061\u306F\u3002</ja>"},
      {"(aside)", "en", "<en>(aside)</en>"},
      {"", "ko", "<ko></ko>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Supertonic3UnicodeProcessor::preprocess(c.input, c.lang), c.expected);
  }
}

TEST(Supertonic3UnicodeProcessor, encodesIdsAndMaskOfTheFirst128Scalars) {
  // A 128-entry table mapping scalar v to 1000 + v. Every scalar at 128 or above falls outside it
  // and gets -1.
  std::vector<std::int64_t> indexer(128);
  std::iota(indexer.begin(), indexer.end(), 1000);  // ASCII only; everything else gets -1
  const Supertonic3UnicodeProcessor processor(indexer);

  const auto hi = processor.encode({"Hi"}, {"en"});
  ASSERT_EQ(hi.ids.size(), 1u);
  ASSERT_EQ(hi.ids[0].size(), 128u);
  const std::string expected = "<en>Hi.</en>";
  // The expected ids cover the whole tagged string, tags included, because encode indexes the
  // preprocessed text.
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(hi.ids[0][i], 1000 + expected[i]) << i;
  EXPECT_EQ(hi.ids[0][expected.size()], 0);
  ASSERT_EQ(hi.mask[0].size(), 1u);
  EXPECT_EQ(hi.mask[0][0][expected.size() - 1], 1.0f);
  EXPECT_EQ(hi.mask[0][0][expected.size()], 0.0f);

  // Emoji only: the bare tag pair, nine scalars.
  const auto emoji = processor.encode({"\U0001F600"}, {"en"});
  // "<en></en>" is nine scalars: the emoji is removed and no period is added to empty text.
  EXPECT_EQ(std::count(emoji.mask[0][0].begin(), emoji.mask[0][0].end(), 1.0f), 9);

  // 90 Hangul syllables decompose into 270 jamo: only 128 scalars are encoded.
  std::string korean;
  for (int i = 0; i < 90; ++i) korean += "\uD55C";  // 한: three jamo
  const auto long_ = processor.encode({korean}, {"ko"});
  EXPECT_EQ(std::count(long_.mask[0][0].begin(), long_.mask[0][0].end(), 1.0f), 128);
  // Position 4 is the first jamo after the four scalars of "<ko>". Jamo lie outside the 128-entry
  // table.
  EXPECT_EQ(long_.ids[0][4], -1);  // a jamo outside the table

  // An unsupported language must throw a Supertonic3Error of that kind. Any other exception type
  // escapes the catch and fails the test.
  try {
    processor.encode({"Hi"}, {"EN"});
    ADD_FAILURE() << "accepted EN";
  } catch (const Supertonic3Error& error) {
    EXPECT_EQ(error.kind(), Supertonic3Error::Kind::unsupportedLanguage);
  }
}

TEST(Supertonic3UnicodeProcessor, maskMarksPositionsBelowEachLength) {
  const auto rows = Supertonic3UnicodeProcessor::mask({0, 2, 9}, 4);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0], (std::vector<float>{0, 0, 0, 0}));
  EXPECT_EQ(rows[1][0], (std::vector<float>{1, 1, 0, 0}));
  EXPECT_EQ(rows[2][0], (std::vector<float>{1, 1, 1, 1}));
}

}  // namespace
}  // namespace VoxLattice
