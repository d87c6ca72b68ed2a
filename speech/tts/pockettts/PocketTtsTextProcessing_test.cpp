/*
 * Checks PocketTtsTextProcessing against a tokenizer built in memory with one piece per printable
 * ASCII character plus the word mark, so token counts can be worked out by hand and each budget
 * can sit right at a boundary. The chunking test drives whole texts through chunkTextWithMetadata.
 * splittingSteps checks each splitting stage on its own. The normalisation test checks the text
 * and frame count that normalizeText gives for one chunk.
 */
#include "speech/tts/pockettts/PocketTtsTextProcessing.h"

#include <gtest/gtest.h>

#include <cstring>

namespace VoxLattice {
namespace {

using Chunk = PocketTtsTextProcessing::TextChunk;
using Lines = std::vector<std::string>;
constexpr auto kTextEnglish = PocketTtsLanguage::english;
constexpr auto kFrench = PocketTtsLanguage::french24L;

// Base-128 encoding, seven bits per byte from the low end, with the high bit set on every byte
// except the last; for example, 300 gives 0xAC then 0x02.
std::string varint(std::uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
  return out;
}

// One piece per printable ASCII character and the word mark: a text of n ASCII
// characters counts n + 1 tokens.
SentencePieceTokenizer characterTokenizer() {
  std::vector<std::string> pieces = {"\u2581"};
  for (char c = 0x21; c < 0x7F; ++c) pieces.emplace_back(1, c);
  std::string model;
  // Each piece becomes a length-prefixed record holding its text and the same fixed score, and the
  // records are concatenated into the model bytes.
  for (const std::string& text : pieces) {
    const std::string body = "\x0A" + varint(text.size()) + text + std::string("\x15\x00\x00\x80\xBF", 5);  // -1
    model += "\x0A" + varint(body.size()) + body;
  }
  return SentencePieceTokenizer(model);
}

TEST(PocketTtsTextProcessingTest, chunking) {
  const SentencePieceTokenizer tokenizer = characterTokenizer();
  // Pins the counting rule every budget below relies on: "ab c" is four characters and five
  // tokens.
  ASSERT_EQ(tokenizer.encode("ab c").size(), 5u);
  struct Case {
    const char* label;
    std::string text;
    PocketTtsLanguage language;
    int maxTokens;
    std::vector<Chunk> chunks;
  };
  // Budgets sit on boundaries. "Wait... Go." is 11 characters, so 12 tokens, which is over 11; it
  // splits into "Wait.", ".", "." and "Go.". "Wait. . ." is 10 tokens and packs, but adding " Go."
  // makes 14.
  const Case cases[] = {
      {"several sentences within the limit stay one trimmed chunk",
       "  \u201CHi\u201D, he said.\n Bye. \n",
       kTextEnglish,
       50,
       {{"\"Hi\", he said.\n Bye.", false}}},
      {"empty text", "", kTextEnglish, 50, {{"", false}}},
      {"no cut after an abbreviation",
       "Dr. Smith arrived. He sat down.",
       kTextEnglish,
       20,
       {{"Dr. Smith arrived.", false}, {"He sat down.", false}}},
      {"no cut after initials",
       "J. K. wrote it. Then more.",
       kTextEnglish,
       16,
       {{"J. K. wrote it.", false}, {"Then more.", false}}},
      {"no cut inside a number",
       "Pi is 3.14 today. Yes it is.",
       kTextEnglish,
       18,
       {{"Pi is 3.14 today.", false}, {"Yes it is.", false}}},
      {"ellipsis pieces are joined again", "Wait... Go.", kTextEnglish, 11, {{"Wait. . .", false}, {"Go.", false}}},
      // "e." and "g." are cut and packed again; the oversized sentence is cut at words,
      // its later parts flagged, and flagged parts never join unflagged ones.
      {"cut sentences and their flags",
       "e.g. this. Another sentence here.",
       kTextEnglish,
       12,
       {{"e. g. this.", false}, {"Another", false}, {"sentence", true}, {"here.", true}}},
      {"a word longer than the limit stays whole",
       "Supercalifragilistic",
       kTextEnglish,
       10,
       {{"Supercalifragilistic", false}}},
      {"French quotes and no-break spaces",
       "\u00ABOui\u00BB,\u00A0dit-il\u202F!",
       kFrench,
       50,
       {{"\"Oui\", dit-il !", false}}},
      {"other languages keep guillemets",
       "\u00ABOui\u00BB,\u00A0dit",
       kTextEnglish,
       50,
       {{"\u00ABOui\u00BB,\u00A0dit", false}}},
  };
  for (const Case& c : cases) {
    // The label names the failing case in the test output.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(PocketTtsTextProcessing::chunkTextWithMetadata(c.text, tokenizer, c.maxTokens, c.language), c.chunks);
  }
}

TEST(PocketTtsTextProcessingTest, splittingSteps) {
  const SentencePieceTokenizer tokenizer = characterTokenizer();
  // "e." and "g." are cut because a lower-case single letter is neither an abbreviation nor an
  // initial.
  EXPECT_EQ(PocketTtsTextProcessing::splitSentences("e.g. this", kTextEnglish), (Lines{"e.", "g.", "this"}));
  EXPECT_EQ(PocketTtsTextProcessing::splitSentences("Wait...", kTextEnglish), (Lines{"Wait.", ".", "."}));
  EXPECT_EQ(PocketTtsTextProcessing::splitSentences("Go! Now? Yes", kTextEnglish), (Lines{"Go!", "Now?", "Yes"}));
  EXPECT_EQ(PocketTtsTextProcessing::splitSentences("Line\none. Two", kTextEnglish), (Lines{"Line\none.", "Two"}));
  // "mme" is a French abbreviation only; "M." is an initial in both.
  EXPECT_EQ(PocketTtsTextProcessing::splitSentences("Mme. Dupont part. M. Roy", kFrench),
            (Lines{"Mme. Dupont part.", "M. Roy"}));
  // English lacks "mme", so the text is cut after "Mme."; "M." is a single upper-case letter and
  // is never cut after.
  EXPECT_EQ(PocketTtsTextProcessing::splitSentences("Mme. Dupont part. M. Roy", kTextEnglish),
            (Lines{"Mme.", "Dupont part.", "M. Roy"}));

  // ':' cuts even inside 10:30, while the comma in 1,000 sits between digits and does not cut.
  EXPECT_EQ(PocketTtsTextProcessing::splitAtClauseBoundaries("at 10:30, 1,000 people; then,"),
            (Lines{"at 10:", "30,", "1,000 people;", "then,"}));
  // Two words fit ("a b" is 4 tokens); the lone last word borrows one from before it.
  EXPECT_EQ(PocketTtsTextProcessing::splitAtWordBoundaries("a b c d e", tokenizer, 4), (Lines{"a b", "c", "d e"}));
  // Each word alone is 2 tokens and "a b" is 4, which is over 2; the double space yields no empty
  // word.
  EXPECT_EQ(PocketTtsTextProcessing::splitAtWordBoundaries("a  b", tokenizer, 2), (Lines{"a", "b"}));
  // "one two, three four," is 21 tokens, over 17, so the first clause goes alone; "three four,
  // five" is exactly 17 and fits.
  EXPECT_EQ(PocketTtsTextProcessing::splitOversizedSentence("one two, three four, five", tokenizer, 17),
            (Lines{"one two,", "three four, five"}));
  // A clause over the limit is cut at words; the next clause starts afresh.
  EXPECT_EQ(PocketTtsTextProcessing::splitOversizedSentence("alpha beta gamma delta, x", tokenizer, 12),
            (Lines{"alpha beta", "gamma", "delta,", "x"}));
}

TEST(PocketTtsTextProcessingTest, normalisation) {
  struct Case {
    const char* label;
    std::string text;
    bool isMidSentence;
    PocketTtsLanguage language;
    std::string normalized;
    int framesAfterEos;
  };
  // Short texts are preceded by exactly eight spaces.
  const std::string pad(8, ' ');
  const Case cases[] = {
      {"short text is padded", "hello", false, kTextEnglish, pad + "Hello.", 3},
      {"five words are long", "this is a longer sentence here", false, kTextEnglish, "This is a longer sentence here.",
       1},
      {"mid-sentence keeps its marks", "  and   then,\tfinally,\n", true, kTextEnglish, "and then, finally,", 1},
      {"trailing clause marks go", "Well,;", false, kTextEnglish, pad + "Well.", 3},
      {"removal stops at a space", "Well, ; :", false, kTextEnglish, pad + "Well, ;.", 3},
      {"empty text", "", false, kTextEnglish, pad, 3},
      {"sentence end kept", "is it?", false, kTextEnglish, pad + "Is it?", 3},
      {"upper case may be longer", "\u00DFig", false, kTextEnglish, pad + "SSig.", 3},
      {"no-break space collapses in English", "a\u00A0\u00A0b", false, kTextEnglish, pad + "A b.", 3},
      {"French guillemets", "\u00ABoui\u00BB dit-il", false, kFrench, pad + "\"oui\" dit-il.", 3},
      {"curly quotes", "\u2018it\u2019s\u2019", false, kTextEnglish, pad + "'it's'.", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each result is checked for both the spoken text and the frames after the end of speech, 3
    // with padding and 1 without.
    const auto result = PocketTtsTextProcessing::normalizeText(c.text, c.isMidSentence, c.language);
    EXPECT_EQ(result.text, c.normalized);
    EXPECT_EQ(result.framesAfterEos, c.framesAfterEos);
  }
}

}  // namespace
}  // namespace VoxLattice
