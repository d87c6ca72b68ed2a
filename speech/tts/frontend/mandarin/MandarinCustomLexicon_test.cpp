/*
 * Tests for MandarinCustomLexicon: the file format (comments, tabs, CRLF, ideographic spaces,
 * upper-case pinyin), empty inputs, the exact text of every error message, file loading, longest
 * matching and merging.
 */
#include "speech/tts/frontend/mandarin/MandarinCustomLexicon.h"

#include <gtest/gtest.h>

#include <fstream>

#include "speech/tts/voices/kokoro/common/ZododiVavError.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using Token = MandarinCustomLexicon::Token;
using Syllable = MandarinPinyinNormalizer::Syllable;
using Texts = std::map<std::string, std::vector<std::string>>;

// Runs build and returns the ZododiVavError message after checking that its kind is
// inputProcessingFailed. It returns "(no error)" when nothing is thrown, so a missing error fails
// the comparison with a readable value. Other exception types propagate out of the test.
std::string failure(const std::function<void()>& build) {
  try {
    build();
  } catch (const ZododiVavError& e) {
    EXPECT_EQ(e.kind(), ZododiVavError::Kind::inputProcessingFailed);
    return e.what();
  }
  return "(no error)";
}

TEST(MandarinCustomLexicon, parsesWordsWithPinyinAndBopomofoTokens) {
  // Holds four words, two of them two characters long, hence maxKeyCharCount 2. "HANG2" shows that
  // upper-case pinyin is accepted and stored as "hang". "@ㄏ我3," shows that punctuation and tone
  // digits may sit inside a bopomofo token.
  const auto lexicon = MandarinCustomLexicon::parse(
      "# my words\n"
      "   # indented comment\n"
      "\n"
      "字\tzi4 @ㄗ4\r\n"
      "\u3000行长  HANG2\u3000zhang3 \n"
      "花儿 hua1 er2\n"
      "好 @ㄏ我3, @ㄏ\n");
  EXPECT_EQ(lexicon.count(), 4);
  EXPECT_EQ(lexicon.maxKeyCharCount(), 2);
  EXPECT_EQ(lexicon.entries().at("字"),
            (std::vector<Token>{Token::makeSyllable({"zi", 4, false}), Token::makeBopomofo("ㄗ4")}));
  EXPECT_EQ(lexicon.entries().at("行长"),
            (std::vector<Token>{Token::makeSyllable({"hang", 2, false}), Token::makeSyllable({"zhang", 3, false})}));
  EXPECT_EQ(lexicon.entries().at("好"), (std::vector<Token>{Token::makeBopomofo("ㄏ我3,"), Token::makeBopomofo("ㄏ")}));
}

TEST(MandarinCustomLexicon, emptyFilesGiveTheEmptyLexicon) {
  // Comment-only, blank and CRLF-only texts all give a lexicon equal to empty(), since equality
  // compares the entries and the longest-key count.
  for (const char* text : {"", "# a\n\n#b\r\n  \n", "\r\n\r\n"}) {
    SCOPED_TRACE(text);
    const auto lexicon = MandarinCustomLexicon::parse(text);
    EXPECT_TRUE(lexicon.isEmpty());
    EXPECT_EQ(lexicon, MandarinCustomLexicon::empty());
    EXPECT_EQ(lexicon.longestMatch({"字"}, 0), std::nullopt);
  }
}

TEST(MandarinCustomLexicon, everyMessage) {
  // The error's what() text: the ZododiVavError wording followed by kPrefix.
  const std::string prefix = "ZododiVav input processing failed: MandarinCustomLexicon: ";
  const struct {
    const char* name;
    std::function<void()> build;
    std::string message;
  } cases[] = {
      {"word alone", [] { MandarinCustomLexicon::parse("\n\n字 zi4\n单 \t\n"); }, "line 4 has no tokens: '单'"},
      // Blank lines count; the later line is named.
      {"duplicate", [] { MandarinCustomLexicon::parse("#\n\n字 zi4\n\n\n\n字 zi3\n"); },
       "duplicate word '字' on line 7"},
      {"duplicate in composed form", [] { MandarinCustomLexicon::parse("e\u0301 e2\n\u00E9 e2\n"); },
       "duplicate word '\u00E9' on line 2"},
      {"empty word",
       [] {
         // parse always yields a word and at least one token per line, so an empty word or an
         // empty token list can only come through fromTokenTexts.
         MandarinCustomLexicon::fromTokenTexts(Texts{{"", {"zi4"}}});
       },
       "empty word"},
      {"no tokens",
       [] {
         MandarinCustomLexicon::fromTokenTexts(Texts{{"字", {}}});
       },
       "'字' has no tokens"},
      {"empty token",
       [] {
         // An empty token text likewise reaches parseToken only through a map.
         MandarinCustomLexicon::fromTokenTexts(Texts{{"字", {"zi4", ""}}});
       },
       "'字' has an empty token"},
      {"bare @", [] { MandarinCustomLexicon::parse("字 @\n"); }, "'字' has a bare '@' token"},
      {"foreign symbol", [] { MandarinCustomLexicon::parse("字 @ㄗ4x\n"); },
       "'字' bopomofo token contains char 'x' that is not in the v1.1-zh vocab"},
      {"tone 6", [] { MandarinCustomLexicon::parse("字 zi6\n"); },
       "'字' has invalid pinyin token 'zi6' (expected base+tone-digit, e.g. 'zi4')"},
      {"no tone", [] { MandarinCustomLexicon::parse("字 zi\n"); },
       "'字' has invalid pinyin token 'zi' (expected base+tone-digit, e.g. 'zi4')"},
      {"cannot encode", [] { MandarinCustomLexicon::parse("嗯 ng2\n"); },
       "'嗯' token 'ng2' parsed but MandarinBopomofoMap can't encode it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(c.build), prefix + c.message);
  }
  // The file holds bytes that are not valid UTF-8, and the message names the full path.
  voxl::testing::TempDir dir;
  std::ofstream(dir.path() / "bad.txt", std::ios::binary) << "\xC3\x28 zi4\n";
  EXPECT_EQ(failure([&] { MandarinCustomLexicon::load(dir.path() / "bad.txt"); }),
            prefix + "file is not valid UTF-8 at " + (dir.path() / "bad.txt").string());
  // A missing file surfaces as std::filesystem::filesystem_error, not as ZododiVavError.
  EXPECT_THROW(MandarinCustomLexicon::load(dir.path() / "missing.txt"), std::filesystem::filesystem_error);
  std::ofstream(dir.path() / "good.txt", std::ios::binary) << "字 zi4\r\n";
  // The trailing carriage return is dropped, so the token is "zi4" and the single entry loads.
  EXPECT_EQ(MandarinCustomLexicon::load(dir.path() / "good.txt").count(), 1);
}

TEST(MandarinCustomLexicon, longestMatchAndMerge) {
  // Keys of one and two characters, plus one starting with "#" that parse would skip as a comment.
  const auto lexicon =
      MandarinCustomLexicon::fromTokenTexts(Texts{{"中", {"zhong4"}}, {"中国", {"zhong1", "guo2"}}, {"#号", {"hao4"}}});
  const std::vector<std::string> chars = {"中", "国", "人", "中"};
  // Both "中" and "中国" match from index 0; the longer one is returned with its two tokens.
  const auto longest = lexicon.longestMatch(chars, 0);
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->length, 2);
  EXPECT_EQ(longest->tokens->size(), 2u);
  const auto single = lexicon.longestMatch(chars, 3);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->length, 1);
  // Nothing matches from index 2 ("人"), and index 4 is past the end.
  EXPECT_EQ(lexicon.longestMatch(chars, 2), std::nullopt);
  EXPECT_EQ(lexicon.longestMatch(chars, 4), std::nullopt);
  // A word beginning with "#" can only come from a map.
  EXPECT_EQ(lexicon.longestMatch({"#", "号"}, 0)->length, 2);

  const auto other = MandarinCustomLexicon::fromTokenTexts(Texts{{"中", {"zhong1"}}, {"中华人民", {"@ㄓ中1"}}});
  const auto merged = lexicon.merged(other);
  // The union holds 中, 中国, #号 and 中华人民, and the four-character word raises maxKeyCharCount to 4.
  EXPECT_EQ(merged.count(), 4);
  EXPECT_EQ(merged.maxKeyCharCount(), 4);
  EXPECT_EQ(merged.entries().at("中"), other.entries().at("中"));
  EXPECT_EQ(merged.entries().at("中国"), lexicon.entries().at("中国"));
  EXPECT_NE(merged, lexicon);
  // Merging in an empty lexicon leaves both the entries and the longest-key count unchanged.
  EXPECT_EQ(lexicon.merged(MandarinCustomLexicon::empty()), lexicon);
}

}  // namespace
}  // namespace VoxLattice
