/*
 * Tests edit distance over user-perceived characters and the BK-tree built on it. Random
 * five-letter words, some capitalised, are searched both through the tree and by a linear scan,
 * and the two result sets must match for limits from -1 to 3. Further cases cover an empty tree,
 * terms that differ only in case, unindexed aliases and the vocabulary-size rule for rescorer
 * settings.
 */
#include "speech/vocabulary/BKTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "speech/vocabulary/ContextBiasingConstants.h"
#include "speech/vocabulary/StringUtils.h"

namespace VoxLattice {
namespace {

TEST(StringUtils, editDistanceOverUserPerceivedCharacters) {
  struct Case {
    const char* a;
    const char* b;
    int distance;
  };
  // Each pair is checked in both orders to show the distance is symmetric.
  const Case cases[] = {
      {"", "cat", 3},
      {"kitten", "sitting", 3},
      {"form", "from", 2},                           // a swap costs two
      {"caf\xC3\xA9", "cafe\xCC\x81", 0},            // precomposed vs combining accent
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", "x", 1},  // a flag is one character
      {"a\xCC\x81\xCC\x82", "b", 1},                 // a letter with two marks is one character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(StringUtils::levenshteinDistance(c.a, c.b), c.distance);
    EXPECT_EQ(StringUtils::levenshteinDistance(c.b, c.a), c.distance);
  }
  // The integer-sequence overload: one deletion.
  EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{1, 2, 3}, std::vector<int>{1, 3}), 1);
}

TEST(BKTree, searchAgreesWithALinearScan) {
  // A fixed seed makes every run build the same words.
  std::mt19937 random(7);
  const std::string letters = "abcde";
  std::vector<CustomVocabularyTerm> terms;
  for (int i = 0; i < 300; ++i) {
    std::string word;
    const int length = 1 + static_cast<int>(random() % 6);
    for (int k = 0; k < length; ++k) word += letters[random() % letters.size()];
    // About a quarter of the words get a capital first letter, so keys differ from texts and
    // case-only duplicates arise.
    if (random() % 4 == 0) word[0] = static_cast<char>(std::toupper(word[0]));
    terms.emplace_back(word);
  }
  const BKTree tree(terms);
  EXPECT_EQ(tree.count(), terms.size());
  for (int q = 0; q < 50; ++q) {
    std::string query;
    for (int k = 0; k < 4; ++k) query += letters[random() % letters.size()];
    // A limit of -1 checks that the tree and the scan both return nothing.
    for (int maxDistance = -1; maxDistance <= 3; ++maxDistance) {
      SCOPED_TRACE(query + " within " + std::to_string(maxDistance));
      std::vector<std::pair<std::string, int>> expected;
      for (const auto& term : terms) {
        const int d = StringUtils::levenshteinDistance(query, term.textLowercased());
        if (d <= maxDistance) expected.emplace_back(term.text(), d);
      }
      std::vector<std::pair<std::string, int>> found;
      for (const auto& hit : tree.search(query, maxDistance)) found.emplace_back(hit.term.text(), hit.distance);
      // Both lists are sorted because search returns hits in no fixed order.
      std::sort(expected.begin(), expected.end());
      std::sort(found.begin(), found.end());
      EXPECT_EQ(found, expected);
    }
  }
}

TEST(BKTree, keepsTermsThatDifferOnlyInCase) {
  const BKTree empty({});
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_TRUE(empty.search("x", 3).empty());
  const BKTree tree({CustomVocabularyTerm("iPhone", std::nullopt, std::vector<std::string>{"eye phone"}),
                     CustomVocabularyTerm("IPHONE")});
  // Both terms lower-case to "iphone", so both match at distance 0.
  EXPECT_EQ(tree.search("Iphone", 0).size(), 2u);
  EXPECT_TRUE(tree.search("eye phone", 0).empty());  // aliases are not indexed
}

TEST(ContextBiasingConstants, vocabularySizeRule) {
  using ContextBiasingConstants::rescorerConfig;
  using Config = ContextBiasingConstants::VocabSizeConfig;
  // The rule changes between sizes 10 and 11; size 0 gets the small-vocabulary settings.
  EXPECT_EQ(rescorerConfig(10), (Config{0.5f, 3.0f}));
  EXPECT_EQ(rescorerConfig(11), (Config{0.6f, 2.5f}));
  EXPECT_EQ(rescorerConfig(0), (Config{0.5f, 3.0f}));
}

}  // namespace
}  // namespace VoxLattice
