/*
 * Tests candidate search and word-centric rescoring, with the BK-tree on and off. rescorerFor
 * builds a rescorer whose terms carry the tokenizer's encoding of their text, and when asked it
 * builds a tree from the same terms. The checks are that the tree matches the linear scan on
 * random single words, that joins and phrases yield the expected spans and scores, and that full
 * rescoring differs between modes only where the tree's distance bound cuts off a match.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <tuple>

#include "speech/vocabulary/VocabularyRescorer.h"
#include "testing/TempDir.h"
#include "testing/TestTokenizer.h"

namespace VoxLattice {
namespace {

const std::string kRescoreMark = "\xE2\x96\x81";

VocabularyRescorer rescorerFor(const std::vector<std::string>& texts,
                               const std::shared_ptr<const CtcTokenizer>& tokenizer, bool withTree) {
  CustomVocabularyContext context;
  for (const auto& text : texts) {
    // The encoded text is the last constructor argument; the other three optional fields stay
    // empty.
    context.terms.emplace_back(text, std::nullopt, std::nullopt, std::nullopt, tokenizer->encode(text));
  }
  VocabularyRescorer rescorer(context, {}, tokenizer);
  rescorer.useBKTree = withTree;
  // Setting the flag alone would not switch modes, because the search needs both the flag and a
  // built tree.
  if (withTree) rescorer.bkTree.emplace(context.terms);
  return rescorer;
}

using Found = std::vector<std::tuple<std::string, int, float>>;

// Keeps only single-word matches and sorts them, so differences in order or in join and phrase
// results do not affect the comparison.
Found spanOne(const std::vector<VocabularyRescorer::CandidateMatch>& matches) {
  Found out;
  for (const auto& m : matches) {
    if (m.spanLength == 1) out.emplace_back(m.term.text(), m.spanLength, m.similarity);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Within the tree's distance bound the tree finds exactly what the scan finds.
TEST(WordCentricRescoring, treeAgreesWithTheLinearScan) {
  voxl::testing::TempDir dir;
  const auto tokenizer = VoxLattice::testing::letterTokenizer(dir.path());
  // A fixed seed makes the random words the same on every run.
  std::mt19937 random(11);
  auto word = [&](int minLength, int maxLength) {
    std::string out;
    const int length = minLength + static_cast<int>(random() % static_cast<unsigned>(maxLength - minLength + 1));
    // A five-letter alphabet makes random words close to each other often, so queries usually find
    // matches.
    for (int k = 0; k < length; ++k) out += "abcdr"[random() % 5];
    return out;
  };
  std::vector<std::string> terms;
  // Duplicate terms are possible and should appear in both results equally.
  for (int i = 0; i < 150; ++i) terms.push_back(word(4, 8));
  const auto linear = rescorerFor(terms, tokenizer, false);
  const auto tree = rescorerFor(terms, tokenizer, true);
  for (int q = 0; q < 100; ++q) {
    const std::string query = word(4, 8);
    SCOPED_TRACE(query);
    // 0.7 keeps every similarity-allowed distance within the tree's bound of 3.
    EXPECT_EQ(spanOne(tree.findCandidateTermsForWord(query, {}, 0.7f)),
              spanOne(linear.findCandidateTermsForWord(query, {}, 0.7f)));
  }
}

TEST(WordCentricRescoring, candidatesForWordsJoinsAndPhrases) {
  voxl::testing::TempDir dir;
  const auto tokenizer = VoxLattice::testing::letterTokenizer(dir.path());
  const auto rescorer = rescorerFor({"Quorvalen", "New York"}, tokenizer, false);
  // The last word has no neighbours: single-word candidates only.
  for (const auto& m : rescorer.findCandidateTermsForWord("valen", {}, 0.5f)) EXPECT_EQ(m.spanLength, 1);
  const auto joined = rescorer.findCandidateTermsForWord("core", {"valen"}, 0.5f);
  ASSERT_FALSE(joined.empty());
  EXPECT_EQ(joined.front().term.text(), "Quorvalen");
  EXPECT_EQ(joined.front().spanLength, 2);
  // "corevalen" and "quorvalen" are both 9 characters and 3 edits apart.
  EXPECT_NEAR(joined.front().similarity, 1.0f - 3.0f / 9.0f, 1e-6f);  // same length: no penalty
  // "knew york" is one deletion from "new york", 9 characters long, giving about 0.89.
  const auto phrase = rescorer.findCandidateTermsForWord("knew", {"york"}, 0.5f);
  ASSERT_FALSE(phrase.empty());
  EXPECT_EQ(phrase.front().term.text(), "New York");
  EXPECT_EQ(phrase.front().spanLength, 2);
  // An empty word gives nothing, even when it has a neighbour.
  EXPECT_TRUE(rescorer.findCandidateTermsForWord("", {"york"}, 0.5f).empty());
}

TEST(WordCentricRescoring, rescoresLikeTheTermCentricPath) {
  voxl::testing::TempDir dir;
  const auto tokenizer = VoxLattice::testing::letterTokenizer(dir.path());
  for (const bool withTree : {false, true}) {
    SCOPED_TRACE(withTree ? "tree" : "scan");
    const auto rescorer = rescorerFor({"Quorvalen"}, tokenizer, withTree);
    std::vector<TokenTiming> tokens;
    double t = 0;
    for (const char* w : {"the", "core", "valen", "team"}) {
      tokens.push_back({kRescoreMark + w, 0, t, t + 0.25, 1});
      t += 0.25;
    }
    // 20 frames of 80 ms cover the 1 s of tokens.
    const CtcLogProbs logProbs(20, std::vector<float>(28, -5.0f));
    const auto out = rescorer.ctcTokenRescore("the core valen team", tokens, logProbs, 0.08, 3.0f, 0.5, 0.5f);
    // "valen" lies 4 edits from the term, beyond the tree's bound of 3: the tree finds
    // only the two-word place "core valen".
    EXPECT_EQ(out.text, withTree ? "the Quorvalen team" : "the core Quorvalen team");
  }
}

}  // namespace
}  // namespace VoxLattice
