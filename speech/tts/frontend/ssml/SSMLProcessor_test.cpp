/*
 * Checks SSMLProcessor only through its results. process turns a text holding sub, say-as and
 * phoneme elements into plain text plus one phonetic override for each phoneme element, and
 * countWordsBeforeIndex, isEmoji and tokenizePhonemes are also tested on their own. Every case is
 * a direct call with no shared state, so the tests can run in any order. Word indexes are checked
 * against the final text, after all elements are replaced, so the word-counting rules tested
 * further down decide where each override points.
 */
#include "speech/tts/frontend/ssml/SSMLProcessor.h"

#include <gtest/gtest.h>

namespace VoxLattice {
namespace {

using Strings = std::vector<std::string>;

// The element is replaced by its content. The override keeps the ph value raw, splits it at spaces
// into tokens, and splits it into single code points, separating spaces included, as scalarTokens.
// wordIndex 1 is "hello", the second word of "Say hello now".
TEST(SSMLProcessor, phonemeElementBecomesItsContentWithAnOverride) {
  const auto result = SSMLProcessor::process("Say <phoneme ph='h \u0259 l o\u028a'>hello</phoneme> now");
  EXPECT_EQ(result.text, "Say hello now");
  ASSERT_EQ(result.phoneticOverrides.size(), 1u);
  const TtsPhoneticOverride& o = result.phoneticOverrides[0];
  EXPECT_EQ(o.wordIndex, 1);
  EXPECT_EQ(o.tokens, (Strings{"h", "\u0259", "l", "o\u028a"}));
  EXPECT_EQ(o.scalarTokens, (Strings{"h", " ", "\u0259", " ", "l", " ", "o", "\u028a"}));
  EXPECT_EQ(o.raw, "h \u0259 l o\u028a");
  EXPECT_EQ(o.word, "hello");

  // A ph value with no space stays one token even though it holds two code points. The override's
  // word is the content trimmed of spaces and tabs, while the output text keeps them.
  const auto compact = SSMLProcessor::process("<phoneme ph='t\u0283'> \tch </phoneme>");
  ASSERT_EQ(compact.phoneticOverrides.size(), 1u);
  EXPECT_EQ(compact.phoneticOverrides[0].tokens, (Strings{"t\u0283"}));
  EXPECT_EQ(compact.phoneticOverrides[0].scalarTokens, (Strings{"t", "\u0283"}));
  EXPECT_EQ(compact.phoneticOverrides[0].word, "ch");
  EXPECT_EQ(compact.text, " \tch ");
}

TEST(SSMLProcessor, textOutsideRecognisedElementsIsUntouched) {
  struct Case {
    const char* input;
    const char* text;
  };
  // Each row pairs an input with its expected text. A speak element and a phoneme element lacking
  // ph stay literal, and an element inside speak is still replaced.
  const Case cases[] = {
      {"I <sub alias='World Health Organization'>WHO</sub> say", "I World Health Organization say"},
      {"no markup at all", "no markup at all"},
      {"<speak>Hello</speak>", "<speak>Hello</speak>"},
      {"a <phoneme alphabet='ipa'>b</phoneme> c", "a <phoneme alphabet='ipa'>b</phoneme> c"},
      {"<say-as interpret-as='date'>12/25/2023</say-as>", "December twenty-fifth twenty twenty-three"},
      {"Due <say-as interpret-as='date'>12/25/2023</say-as>.", "Due December twenty-fifth twenty twenty-three."},
      {"<speak><sub alias='x'>y</sub></speak>", "<speak>x</speak>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto result = SSMLProcessor::process(c.input);
    EXPECT_EQ(result.text, c.text);
    EXPECT_TRUE(result.phoneticOverrides.empty());
  }
}

TEST(SSMLProcessor, wordIndexesCountTheFinalText) {
  // Two phoneme elements: the earlier one is already replaced when the later one's
  // words are counted, so each override points at its own word.
  const auto two = SSMLProcessor::process(
      "Hello <phoneme alphabet='ipa' ph='a'>big</phoneme> brave <phoneme ph='b'>world</phoneme> today");
  EXPECT_EQ(two.text, "Hello big brave world today");
  ASSERT_EQ(two.phoneticOverrides.size(), 2u);
  EXPECT_EQ(two.phoneticOverrides[0].wordIndex, 1);
  EXPECT_EQ(two.phoneticOverrides[0].word, "big");
  EXPECT_EQ(two.phoneticOverrides[1].wordIndex, 3);
  EXPECT_EQ(two.phoneticOverrides[1].word, "world");

  // Elements that change the word count before a phoneme element.
  const auto mixed = SSMLProcessor::process(
      "<sub alias='World Health Organization'>WHO</sub> on <say-as interpret-as='date'>1/2/2024</say-as> "
      "<phoneme ph='x'>vaccines</phoneme>");
  EXPECT_EQ(mixed.text, "World Health Organization on January second twenty twenty-four vaccines");
  ASSERT_EQ(mixed.phoneticOverrides.size(), 1u);
  EXPECT_EQ(mixed.phoneticOverrides[0].wordIndex, 9);  // "twenty-four" is two words

  // A word running into the element is not counted.
  EXPECT_EQ(SSMLProcessor::process("Hello<phoneme ph='x'>there</phoneme>").phoneticOverrides[0].wordIndex, 0);
}

TEST(SSMLProcessor, wordCounting) {
  struct Case {
    const char* text;
    std::int64_t words;
  };
  // A word counts only when a separator follows it before the index, so "Hello" gives 0 and "Hello
  // " gives 1. A hyphen splits words, the modifier apostrophe U+02BC does not, and an emoji or a
  // number counts as a word.
  const Case cases[] = {
      {"", 0},
      {"Hello ", 1},
      {"Hello", 0},
      {"don't stop ", 2},
      {"well-known ", 2},
      {"rock\u2019n ", 2},  // a right single quotation mark is no word apostrophe
      {"rock\u02bcn ", 1},
      {"42 apples, ", 2},
      {"\U0001F600 ok ", 2},
      {"caf\u00e9 \u00e9t\u00e9 ", 2},
      {"  \t ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SSMLProcessor::countWordsBeforeIndex(c.text, std::string_view(c.text).size()), c.words);
  }
  // Index 4 covers only "one ", so the count is one.
  EXPECT_EQ(SSMLProcessor::countWordsBeforeIndex("one two three", 4), 1);
  // isEmoji is expected to accept "#" and a heart followed by a variation selector, and to reject
  // a plain letter.
  EXPECT_TRUE(SSMLProcessor::isEmoji("#"));
  EXPECT_TRUE(SSMLProcessor::isEmoji("\u2764\ufe0f"));
  EXPECT_FALSE(SSMLProcessor::isEmoji("a"));
}

TEST(SSMLProcessor, phonemeTokenizing) {
  struct Case {
    const char* ph;
    Strings tokens;
  };
  // Only spaces separate tokens: a tab inside a value stays in its token, while spaces and tabs at
  // either end are dropped. An empty or all-space value still yields one empty token.
  const Case cases[] = {
      {"h \u0259  l", {"h", "\u0259", "l"}}, {" \tab\t ", {"ab"}}, {"", {""}}, {"   ", {""}}, {"a\tb", {"a\tb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ph);
    EXPECT_EQ(SSMLProcessor::tokenizePhonemes(c.ph), c.tokens);
  }
}

}  // namespace
}  // namespace VoxLattice
