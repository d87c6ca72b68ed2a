/*
 * Checks MagpieChunker against hand-computed estimates. Each case lists the exact expected chunks
 * with their code estimates and pauses. A second loop checks that one character beyond the limit
 * gives two chunks that each fit. Inputs are mostly built by sentence(n), whose length is exactly
 * n ASCII characters, so each estimate is a plain product. For example, 95 × 2.3 = 218.5 rounds up
 * to 219.
 */
#include "speech/tts/magpie/MagpieChunker.h"

#include <gtest/gtest.h>

namespace VoxLattice {

// Lets GoogleTest print a chunk as text, code estimate and pause in failure messages, found
// through the type's namespace.
void PrintTo(const MagpieTextChunk& chunk, std::ostream* out) {
  *out << "{\"" << chunk.text << "\", " << chunk.estimatedCodes << ", " << chunk.pauseAfterMs << "}";
}

namespace {

// A sentence of exactly n characters: "Aaaa aaaa ... a." (capital first, full stop last).
std::string sentence(size_t n) {
  std::string s = "A";
  while (s.size() < n - 1) s += (s.size() % 5 == 4) ? ' ' : 'a';
  // This keeps a space out of the position before the full stop, so trimming never shortens the
  // text.
  if (s.back() == ' ') s.back() = 'a';
  return s + ".";
}

std::string repeated(const std::string& piece, int times, const std::string& separator = "") {
  std::string out;
  for (int i = 0; i < times; ++i) out += (i > 0 ? separator : "") + piece;
  return out;
}

TEST(MagpieChunker, cutsByTheCodeEstimateOfEachLanguage) {
  const std::string nine = repeated("abcdefghi", 9, " ");
  const std::string run = repeated("xxxx", 9, " ");
  struct Case {
    std::string name;
    std::string text;
    MagpieLanguage language;
    std::vector<MagpieTextChunk> chunks;
  };
  // Mandarin 30 + 1 and Hindi 31 clusters give 31 × 7 = 217. Hindi keeps the 100 ms default
  // because it lacks an end mark. Vietnamese 73 × 3 = 219. Forty Mandarin clusters give 280 yet
  // stay whole for lack of any cut point.
  const Case cases[] = {
      {"blank", " \n\t ", MagpieLanguage::english, {}},
      {"95 English characters fit", sentence(95), MagpieLanguage::english, {{sentence(95), 219, 250}}},
      {"31 Mandarin characters fit",
       repeated("\u4E2D", 30) + "\u3002",
       MagpieLanguage::mandarin,
       {{repeated("\u4E2D", 30) + "\u3002", 217, 250}}},
      {"31 Hindi characters fit", repeated("\u0915", 31), MagpieLanguage::hindi, {{repeated("\u0915", 31), 217, 100}}},
      {"73 Vietnamese characters fit", sentence(73), MagpieLanguage::vietnamese, {{sentence(73), 219, 250}}},
      {"an unbroken Chinese run stays whole",
       repeated("\u4E2D", 40),
       MagpieLanguage::mandarin,
       {{repeated("\u4E2D", 40), 280, 100}}},
      {"10 + 90 stay apart",
       sentence(10) + " " + sentence(90),
       MagpieLanguage::english,
       {{sentence(10), 23, 250}, {sentence(90), 207, 250}}},
      {"10 + 80 merge: the first is short",
       sentence(10) + " " + sentence(80),
       MagpieLanguage::english,
       {{sentence(10) + " " + sentence(80), 210, 250}}},
      {"70 + 70 stay apart",
       sentence(70) + " " + sentence(70),
       MagpieLanguage::english,
       {{sentence(70), 161, 250}, {sentence(70), 161, 250}}},
      {"35 + 35 merge: together under 165",
       sentence(35) + " " + sentence(35),
       MagpieLanguage::english,
       {{sentence(35) + " " + sentence(35), 164, 250}}},
      {"pauses: question", "Is it?", MagpieLanguage::english, {{"Is it?", 14, 250}}},
      {"pauses: fullwidth comma", "\u4F60\u597D\uFF0C", MagpieLanguage::mandarin, {{"\u4F60\u597D\uFF0C", 21, 80}}},
      {"pauses: dash", "Wait \u2014", MagpieLanguage::english, {{"Wait \u2014", 14, 100}}},
      {"clauses keep their marks",
       sentence(60).substr(0, 59) + ", " + sentence(60),
       MagpieLanguage::english,
       {{sentence(60).substr(0, 59) + ",", 138, 80}, {sentence(60), 138, 250}}},
      {"the connective nearest the middle wins",
       "xxxx but " + run + " and " + run + " xxxx",
       MagpieLanguage::english,
       {{"xxxx but " + run, 122, 100}, {"and " + run + " xxxx", 122, 100}}},
      {"connectives match in capitals",
       "xxxx but " + run + " AND " + run + " xxxx",
       MagpieLanguage::english,
       {{"xxxx but " + run, 122, 100}, {"AND " + run + " xxxx", 122, 100}}},
      {"words packed, a short tail joined",
       nine + " " + nine + " abcde",
       MagpieLanguage::english,
       {{nine, 205, 100}, {nine + " abcde", 219, 100}}},
  };
  // SCOPED_TRACE adds the case name to any failure inside this iteration.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MagpieChunker::chunk(c.text, c.language), c.chunks);
  }

  // One character more than fits is cut, also when the last words are few: a short tail
  // joins its neighbour only when the joined text still fits.
  struct Limit {
    MagpieLanguage language;
    std::string text;
  };
  // English 96 × 2.3 = 220.8 → 221 and Vietnamese 74 × 3 = 222 each exceed 220 by the smallest
  // possible margin.
  const Limit limits[] = {{MagpieLanguage::english, sentence(96)}, {MagpieLanguage::vietnamese, sentence(74)}};
  for (const Limit& limit : limits) {
    const auto chunks = MagpieChunker::chunk(limit.text, limit.language);
    EXPECT_EQ(chunks.size(), 2u) << limit.text;
    for (const auto& chunk : chunks) EXPECT_LE(chunk.estimatedCodes, 220);
  }
  // 96 is the first English length whose estimate passes the limit.
  EXPECT_EQ(MagpieChunker::estimatedCodes(sentence(96), MagpieLanguage::english), 221);
}

TEST(MagpieChunker, splitsPlainEnglishIntoSentences) {
  // The double space and the newline between sentences disappear through trimming.
  EXPECT_EQ(MagpieChunker::splitSentences("She came home. He slept!  Then what?\nNothing.", MagpieLanguage::english),
            (std::vector<std::string>{"She came home.", "He slept!", "Then what?", "Nothing."}));
}

}  // namespace
}  // namespace VoxLattice
