/*
 * Table test for MandarinErhua::merge. It covers a plain merge, and an er left in place at the
 * start, after another er or after an empty base. It also covers two merges in one pass and inputs
 * of one and zero syllables.
 */
#include "speech/tts/frontend/mandarin/MandarinErhua.h"

#include <gtest/gtest.h>

namespace VoxLattice {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

TEST(MandarinErhua, mergesEachErIntoTheSyllableBeforeIt) {
  struct Case {
    const char* name;
    std::vector<Syllable> input;
    std::vector<Syllable> expected;
  };
  // In "x er er" the scan starts at the last er, whose predecessor is an er, so only the middle
  // one merges and the last keeps tone 5. Merged syllables keep their own tones.
  const std::vector<Case> cases = {
      {"hua er", {{"hua", 1, false}, {"er", 2, false}}, {{"hua", 1, true}}},
      {"er first stays", {{"er", 2, false}, {"hao", 3, false}}, {{"er", 2, false}, {"hao", 3, false}}},
      {"x er er", {{"x", 1, false}, {"er", 2, false}, {"er", 5, false}}, {{"x", 1, true}, {"er", 5, false}}},
      {"after an empty base", {{"", 5, false}, {"er", 2, false}}, {{"", 5, false}, {"er", 2, false}}},
      {"two merges",
       {{"yi", 1, false}, {"dian", 3, false}, {"er", 5, false}, {"wan", 2, false}, {"er", 5, false}},
       {{"yi", 1, false}, {"dian", 3, true}, {"wan", 2, true}}},
      {"lone er", {{"er", 2, false}}, {{"er", 2, false}}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Syllable> syllables = c.input;
    MandarinErhua::merge(syllables);
    EXPECT_EQ(syllables, c.expected);
  }
}

}  // namespace
}  // namespace VoxLattice
