/*
 * Table tests for the word-aware sandhi. Each case builds syllables from base and tone pairs, runs
 * apply with its words and tags, and compares the tones only. A death test feeds mismatched tags
 * or out-of-range words.
 */
#include "speech/tts/frontend/mandarin/MandarinToneSandhiPOS.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace VoxLattice {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;
using Word = MandarinToneSandhiPOS::WordRange;

std::vector<Syllable> syllables(const std::vector<std::pair<std::string, int>>& items) {
  std::vector<Syllable> out;
  // The third member is false in every built syllable; only base and tone matter to the sandhi.
  for (const auto& [base, tone] : items) out.push_back({base, tone, false});
  return out;
}

std::vector<int> tones(const std::vector<Syllable>& items) {
  std::vector<int> out;
  for (const auto& item : items) out.push_back(item.tone);
  return out;
}

TEST(MandarinToneSandhiPOS, usesWordBoundariesAndTags) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> input;
    std::vector<Word> words;
    std::vector<std::string> tags;
    std::vector<int> expected;
  };
  // These contrast with the word-blind tests. Shi bu shi keeps bu at 4. With words {0,2} then
  // {0,1}, position 0 belongs to the later one-syllable m word, so yi stays 1. With no words the
  // third-tone pass has nothing to scan, so ni hao stays 3 3 while bu still turns 2 before shi.
  const std::vector<Case> cases = {
      {"A bu A keeps bu", {{"shi", 4}, {"bu", 4}, {"shi", 4}}, {{0, 1}, {1, 2}, {2, 3}}, {"v", "d", "v"}, {4, 4, 4}},
      {"bu before 4 otherwise", {{"ye", 3}, {"bu", 4}, {"shi", 4}}, {{0, 1}, {1, 3}}, {"d", "v"}, {3, 2, 4}},
      {"yi as a numeral word", {{"yi", 1}, {"ge", 4}}, {{0, 1}, {1, 2}}, {"m", "q"}, {1, 4}},
      {"yi in a numeral word of two", {{"yi", 1}, {"ge", 4}}, {{0, 2}}, {"m"}, {2, 4}},
      {"yi with another tag", {{"yi", 1}, {"tian", 1}}, {{0, 1}, {1, 2}}, {"d", "n"}, {4, 1}},
      {"yi outside every word", {{"yi", 1}, {"ge", 4}}, {{1, 2}}, {"q"}, {2, 4}},
      {"later overlapping word wins", {{"yi", 1}, {"ge", 4}}, {{0, 2}, {0, 1}}, {"n", "m"}, {1, 4}},
      {"third tones across one-syllable words", {{"ni", 3}, {"hao", 3}}, {{0, 1}, {1, 2}}, {"r", "a"}, {2, 3}},
      {"three third tones as 2 + 1", {{"zhan", 3}, {"lan", 3}, {"guan", 3}}, {{0, 2}, {2, 3}}, {"n", "n"}, {2, 2, 3}},
      {"three third tones as 1 + 2", {{"mai", 3}, {"hao", 3}, {"jiu", 3}}, {{0, 1}, {1, 3}}, {"v", "n"}, {3, 2, 3}},
      {"empty word breaks no boundary", {{"ni", 3}, {"hao", 3}}, {{0, 1}, {1, 1}, {1, 2}}, {"r", "x", "a"}, {3, 3}},
      {"no words", {{"ni", 3}, {"hao", 3}, {"bu", 4}, {"shi", 4}}, {}, {}, {3, 3, 2, 4}},
      {"lone syllable", {{"yi", 1}}, {{0, 1}}, {"m"}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Syllable> items = syllables(c.input);
    MandarinToneSandhiPOS::apply(items, c.words, c.tags);
    EXPECT_EQ(tones(items), c.expected);
  }
}

TEST(MandarinToneSandhiPOSDeathTest, refusesTagsThatDoNotMatchWordsAndRangesOutsideTheSyllables) {
  struct Case {
    const char* name;
    std::vector<Word> words;
    std::vector<std::string> tags;
  };
  const std::vector<Case> cases = {
      {"fewer tags", {{0, 1}, {1, 2}}, {"m"}},
      {"more tags", {{0, 2}}, {"m", "v"}},
      {"end past the syllables", {{0, 1}, {1, 5}}, {"m", "v"}},
      {"start after end", {{2, 1}}, {"m"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from these same two tones, so the check below can tell whether apply
    // changed anything.
    std::vector<Syllable> items = syllables({{"yi", 1}, {"ge", 4}});
    // With assertions the process stops; without them nothing is read or changed.
    EXPECT_DEBUG_DEATH(MandarinToneSandhiPOS::apply(items, c.words, c.tags), "one tag per word");
    // Under assertions the call ran in the death test's child and this copy was never touched.
    // Without assertions apply ran here and had to return before changing anything.
    EXPECT_EQ(tones(items), (std::vector<int>{1, 4}));
  }
}

}  // namespace
}  // namespace VoxLattice
