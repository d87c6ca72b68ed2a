/*
 * Checks chunk on a table of Latin cases and on Japanese text without blanks, and checks that
 * fitToEncoder's pieces each fit the encoder and lose no text.
 */
#include "speech/tts/voices/supertonic/Supertonic3TextChunker.h"

#include <gtest/gtest.h>

#include "speech/tts/voices/supertonic/Supertonic3UnicodeProcessor.h"

namespace VoxLattice {
namespace {

using Chunks = std::vector<std::string>;

TEST(Supertonic3TextChunker, cutsAtParagraphsSentencesCommasAndWords) {
  const std::string longWord(150, 'a');
  struct Case {
    const char* name;
    std::string text;
    int maxLen;
    Chunks expected;
  };
  // In the comma case at maxLen 26, "alpha beta, gamma delta" is 10 + 2 + 11 = 23 and adding
  // "epsilon zeta" would make 37, so it starts the second chunk. In the last case the 28-grapheme
  // middle sentence is cut into words after "Short." is flushed.
  const std::vector<Case> cases = {
      {"blank", " \n\t ", 110, {}},
      {"short paragraph stays whole", "One. Two! Three?", 110, {"One. Two! Three?"}},
      {"abbreviation is no sentence end",
       "Dr. Smith arrived. He sat down.",
       20,
       {"Dr. Smith arrived.", "He sat down."}},
      {"sentences packed up to the limit", "Aa aa. Bb bb. Cc cc. Dd dd.", 13, {"Aa aa. Bb bb.", "Cc cc. Dd dd."}},
      {"a long word is one chunk", longWord, 110, {longWord}},
      {"paragraphs", "First one.\n\nSecond one.\n \nThird one.", 110, {"First one.", "Second one.", "Third one."}},
      {"a single line break is no paragraph", "First line\nsecond line", 110, {"First line\nsecond line"}},
      {"commas packed and rejoined",
       "alpha beta, gamma delta, epsilon zeta, eta theta.",
       26,
       {"alpha beta, gamma delta", "epsilon zeta, eta theta."}},
      {"words when a comma part is too long",
       "one two three four five six seven",
       10,
       {"one two", "three four", "five six", "seven"}},
      {"a long sentence between short ones",
       "Short. one two three four five six. End.",
       12,
       {"Short.", "one two", "three four", "five six.", "End."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Supertonic3TextChunker::chunk(c.text, c.maxLen), c.expected);
  }
}

TEST(Supertonic3TextChunker, splitsJapaneseAtIdeographicMarks) {
  // Three sentences of 40 characters, no blanks anywhere.
  std::string sentence;
  // Each sentence is 39 あ and 。, 40 graphemes; the third is wrapped in 「」 so its match takes the
  // closing bracket. The first two join without a blank at 80, and the 42-grapheme third would
  // pass 90.
  for (int i = 0; i < 39; ++i) sentence += "\u3042";  // あ
  sentence += "\u3002";                               // 。
  const std::string paragraph = sentence + sentence + "\u300C" + sentence + "\u300D";
  const Chunks chunks = Supertonic3TextChunker::chunk(paragraph, 90);
  EXPECT_EQ(chunks, (Chunks{sentence + sentence, "\u300C" + sentence + "\u300D"}));

  // An over-long sentence is packed at 、 with the mark kept.
  std::string part;
  for (int i = 0; i < 30; ++i) part += "\u3044";  // い
  const std::string commas = part + "\u3001" + part + "\u3001" + part + "\u3001" + part + "\u3002";
  // 124 graphemes with the full stop; two parts join at 61 and a third would make 92, so the 、 at
  // each cut is dropped.
  EXPECT_EQ(Supertonic3TextChunker::chunk(commas, 90),
            (Chunks{part + "\u3001" + part, part + "\u3001" + part + "\u3002"}));
}

TEST(Supertonic3TextChunker, fitToEncoderKeepsEveryScalar) {
  EXPECT_EQ(Supertonic3TextChunker::fitToEncoder("Hello there.", "en"), (Chunks{"Hello there."}));

  // 90 syllables in words of three: 270 jamo after decomposition, far beyond 128.
  std::string korean;
  // Pieces are checked by counting the UTF-8 lead bytes of their preprocessed form, and rejoining
  // with blanks must give back the input, so cuts fall only at blanks.
  for (int word = 0; word < 30; ++word) korean += std::string(word ? " " : "") + "\uD55C\uAD6D\uC5B4";
  const Chunks pieces = Supertonic3TextChunker::fitToEncoder(korean, "ko");
  ASSERT_GT(pieces.size(), 2u);
  std::string joined;
  for (const std::string& piece : pieces) {
    const std::string processed = Supertonic3UnicodeProcessor::preprocess(piece, "ko");
    size_t scalars = 0;
    for (const char byte : processed) scalars += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    EXPECT_LE(scalars, 128u) << piece;
    joined += (joined.empty() ? "" : " ") + piece;
  }
  EXPECT_EQ(joined, korean);

  // One word too long on its own is cut between characters.
  std::string word;
  for (int i = 0; i < 60; ++i) word += "\uD55C";
  // Sixty syllables with no blank are cut into exactly two pieces that concatenate back to the
  // word.
  const Chunks cut = Supertonic3TextChunker::fitToEncoder(word, "ko");
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0] + cut[1], word);
}

}  // namespace
}  // namespace VoxLattice
