/*
 * Spot-checks the text helpers: clusters for a combining accent and a skin-tone emoji, blank and
 * letter classes, splitting, trimming, and lower-casing of non-ASCII text.
 */
#include "speech/tts/frontend/TtsText.h"

#include <gtest/gtest.h>

namespace VoxLattice {
namespace {

using Strings = std::vector<std::string>;

TEST(TtsText, charactersAndClasses) {
  EXPECT_EQ(TtsText::graphemeClusters("e\u0301t\U0001F44D\U0001F3FD"),
            (Strings{"e\u0301", "t", "\U0001F44D\U0001F3FD"}));
  EXPECT_TRUE(TtsText::graphemeClusters("").empty());
  EXPECT_TRUE(TtsText::isBlankCharacter(" "));
  // A no-break space is a space separator, so it counts as blank; a line feed does not.
  EXPECT_TRUE(TtsText::isBlankCharacter("\u00a0"));
  EXPECT_FALSE(TtsText::isBlankCharacter("\n"));
  EXPECT_FALSE(TtsText::isValidUtf8("\xC3"));
  EXPECT_TRUE(TtsText::isLetterOrNumber("\u00e9"));
  EXPECT_TRUE(TtsText::isLetterOrNumber("\u0663"));
  EXPECT_FALSE(TtsText::isLetterOrNumber("_"));
}

TEST(TtsText, wordsTrimmingAndCase) {
  // U+3000, the ideographic space, splits words just as ASCII space, tab and line feed do.
  EXPECT_EQ(TtsText::whiteSpaceSeparatedWords(" Hello,\tworld!\n\u3000x "), (Strings{"Hello,", "world!", "x"}));
  EXPECT_EQ(TtsText::trimmedWhiteSpace("\n Hi there \t"), "Hi there");
  EXPECT_EQ(TtsText::trimmedPunctuation("\u00ab\"don't!\"\u00bb"), "don't");
  EXPECT_EQ(TtsText::trimmedPunctuation("?!"), "");
  EXPECT_EQ(TtsText::lowercased("HELLO \u00c9"), "hello \u00e9");
}

}  // namespace
}  // namespace VoxLattice
