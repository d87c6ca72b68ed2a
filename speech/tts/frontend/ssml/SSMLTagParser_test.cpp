/*
 * Checks SSMLTagParser::parse on single and mixed elements. Each test covers the variant a tag
 * holds, its attribute values exactly as quoted, its untrimmed content, and its range as byte
 * offsets into the UTF-8 text. Ranges are checked by slicing the input with sliceOf, so a wrong
 * offset shows up as a wrong substring.
 */
#include "speech/tts/frontend/ssml/SSMLTagParser.h"

#include <gtest/gtest.h>

namespace VoxLattice {
namespace {

std::string sliceOf(std::string_view text, const SSMLParsedTag& tag) {
  return std::string(text.substr(tag.range.begin, tag.range.end - tag.range.begin));
}

TEST(SSMLTagParser, phonemeAttributesContentAndRange) {
  // The range starts at byte 4, after "say ", and ends just before the final "!", hence size minus
  // 5. ph in double quotes and alphabet in single quotes both read.
  const std::string text = "say <phoneme alphabet='ipa2' ph=\"t\u0259\u02c8me\u026ato\u028a\">tomato</phoneme>!";
  const auto tags = SSMLTagParser::parse(text);
  ASSERT_EQ(tags.size(), 1u);
  const auto& phoneme = std::get<SSMLParsedTag::Phoneme>(tags[0].type);
  EXPECT_EQ(phoneme.alphabet, "ipa2");
  EXPECT_EQ(phoneme.ph, "t\u0259\u02c8me\u026ato\u028a");
  EXPECT_EQ(phoneme.content, "tomato");
  EXPECT_EQ(tags[0].range.begin, 4u);
  EXPECT_EQ(sliceOf(text, tags[0]), text.substr(4, text.size() - 5));

  const auto plain = SSMLTagParser::parse("<phoneme ph='x'> a </phoneme>");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(std::get<SSMLParsedTag::Phoneme>(plain[0].type).alphabet, "ipa");
  EXPECT_EQ(std::get<SSMLParsedTag::Phoneme>(plain[0].type).content, " a ");  // not trimmed

  // Element and attribute names in capitals still match.
  const auto upper = SSMLTagParser::parse("<PHONEME PH='a'>b</PHONEME>");
  ASSERT_EQ(upper.size(), 1u);
  EXPECT_EQ(std::get<SSMLParsedTag::Phoneme>(upper[0].type).ph, "a");
}

TEST(SSMLTagParser, rangesAreByteOffsetsAfterWideCharacters) {
  // Characters beyond the basic plane are two UTF-16 units and four bytes.
  const std::string text = "\U0001F600 \u00e9 <sub alias='x'>B</sub>";
  const auto tags = SSMLTagParser::parse(text);
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(sliceOf(text, tags[0]), "<sub alias='x'>B</sub>");
}

TEST(SSMLTagParser, elementsWithoutTheirRequiredAttributeOrMatchAreIgnored) {
  // None of these yields a tag: a required attribute is missing, or the content holds "<". In
  // alias='a>b', the attribute text stops at the first ">", so the alias value loses its closing
  // quote.
  const char* texts[] = {
      "",
      "plain text",
      "<sub>WHO</sub>",
      "<say-as format='mdy'>1/2/2024</say-as>",
      "<phoneme alphabet='ipa'>x</phoneme>",
      "<sub alias='a>b'>c</sub>",
      "<speak><break time='1s'/></speak>",
      "<sub alias='x'><b>nested</b></sub>",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(SSMLTagParser::parse(text).empty());
  }
}

// Three tags come back last first. FORMAT in capitals is still read as format, and a say-as
// without format leaves it empty.
TEST(SSMLTagParser, tagsComeLastFirstWithTheirPayloads) {
  const std::string text =
      "A <sub alias='x'>B</sub> C <say-as interpret-as='digits'>12</say-as> "
      "<say-as interpret-as=\"date\" FORMAT='dmy'>1/2</say-as>";
  const auto tags = SSMLTagParser::parse(text);
  ASSERT_EQ(tags.size(), 3u);
  const auto& date = std::get<SSMLParsedTag::SayAs>(tags[0].type);
  EXPECT_EQ(date.interpretAs, "date");
  EXPECT_EQ(date.format, "dmy");
  const auto& digits = std::get<SSMLParsedTag::SayAs>(tags[1].type);
  EXPECT_EQ(digits.interpretAs, "digits");
  EXPECT_EQ(digits.format, std::nullopt);
  EXPECT_EQ(digits.content, "12");
  const auto& sub = std::get<SSMLParsedTag::Sub>(tags[2].type);
  EXPECT_EQ(sub.alias, "x");
  EXPECT_EQ(sub.content, "B");
  EXPECT_EQ(tags[2].range.begin, 2u);
  EXPECT_GT(tags[0].range.begin, tags[1].range.begin);
}

}  // namespace
}  // namespace VoxLattice
