#include "speech/vocabulary/CtcBeamSearch.h"
#include "speech/vocabulary/CtcMultiArray.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

std::vector<float> frame(std::initializer_list<float> probabilities) {
  std::vector<float> out;
  for (float p : probabilities) out.push_back(p > 0 ? std::log(p) : -std::numeric_limits<float>::infinity());
  return out;
}

// Ids: 0 blank, 1 "▁a", 2 "b", 3 "▁cat", 4 "▁cap".
const CtcVocabulary kVocabulary = {{1,
                                    "\xE2\x96\x81"
                                    "a"},
                                   {2, "b"},
                                   {3,
                                    "\xE2\x96\x81"
                                    "cat"},
                                   {4,
                                    "\xE2\x96\x81"
                                    "cap"}};

TEST(CtcBeamSearch, degenerateInputsGiveNoText) {
  const std::vector<std::vector<float>> one{frame({0.1f, 0.9f, 0, 0, 0})};
  EXPECT_EQ(ctcBeamSearch({}, kVocabulary, nullptr, 4, 1, 0, 0, 4), "");
  EXPECT_EQ(ctcBeamSearch({{}}, kVocabulary, nullptr, 4, 1, 0, 0, 4), "");
  EXPECT_EQ(ctcBeamSearch(one, kVocabulary, nullptr, 4, 1, 0, 0, 0), "");  // only blanks survive
  EXPECT_EQ(ctcBeamSearch(one, kVocabulary, nullptr, 0, 1, 0, 0, 4), "");  // everything pruned
}

TEST(CtcBeamSearch, collapsesRepeatsUnlessABlankSeparatesThem) {
  const auto a = frame({0.05f, 0.9f, 0.05f, 0, 0});
  const auto blank = frame({0.9f, 0.05f, 0.05f, 0, 0});
  EXPECT_EQ(ctcBeamSearch({a, a}, kVocabulary, nullptr, 1, 1, 0, 0, 1), "a");
  EXPECT_EQ(ctcBeamSearch({a, blank, a}, kVocabulary, nullptr, 1, 1, 0, 0, 1), "a a");
  EXPECT_EQ(ctcBeamSearch({a, frame({0.05f, 0.05f, 0.9f, 0, 0})}, kVocabulary, nullptr, 4, 1, 0, 0, 2), "ab");
}

TEST(CtcBeamSearch, mergedAlignmentsOutweighTheBestSinglePath) {
  // Blank 0.6 and "a" 0.4 in both frames: the best single path is blank-blank (0.36),
  // but "a" gathers a-a, a-blank and blank-a (0.64).
  const auto f = frame({0.6f, 0.4f, 0, 0, 0});
  EXPECT_EQ(ctcBeamSearch({f, f}, kVocabulary, nullptr, 4, 1, 0, 0, 1), "a");
}

TEST(CtcBeamSearch, blankOutsideTheFrameForcesTokens) {
  const auto f = frame({0.2f, 0.8f, 0, 0, 0});
  EXPECT_EQ(ctcBeamSearch({f}, kVocabulary, nullptr, 4, 1, 0, 99, 4), "a");
}

TEST(CtcBeamSearch, languageModelScoresCompletedWords) {
  voxl::testing::TempDir dir;
  std::ofstream(dir.path() / "lm.arpa") << "\\1-grams:\n-3.0\tcat\n-0.1\tcap\n-0.01\ta\n\\end\\\n";
  const auto lm = ARPALanguageModel::load(dir.path() / "lm.arpa");
  // "cat" and "cap" are equally likely; without a model the first of equal totals wins.
  const std::vector<std::vector<float>> frames{frame({0.2f, 0, 0, 0.4f, 0.4f})};
  EXPECT_EQ(ctcBeamSearch(frames, kVocabulary, nullptr, 4, 1, 0, 0, 4), "cat");
  EXPECT_EQ(ctcBeamSearch(frames, kVocabulary, &lm, 4, 1, 0, 0, 4), "cap");
  // Weight 0 leaves only the bonus, which both words get: the acoustic order stands.
  EXPECT_EQ(ctcBeamSearch(frames, kVocabulary, &lm, 4, 0, 5, 0, 4), "cat");

  // A word is scored when the next word starts: "a" then "cat"/"cap" decided by the model.
  const std::vector<std::vector<float>> two{frame({0.1f, 0.9f, 0, 0, 0}), frame({0.2f, 0, 0, 0.4f, 0.4f})};
  EXPECT_EQ(ctcBeamSearch(two, kVocabulary, &lm, 8, 1, 0, 0, 4), "a cap");
}

TEST(CtcBeamSearch, logAddExp) {
  const float minusInfinity = -std::numeric_limits<float>::infinity();
  EXPECT_EQ(logAddExp(minusInfinity, -2.0f), -2.0f);
  EXPECT_EQ(logAddExp(-2.0f, minusInfinity), -2.0f);
  EXPECT_FLOAT_EQ(logAddExp(std::log(0.25f), std::log(0.5f)), std::log(0.75f));
  EXPECT_EQ(logAddExp(minusInfinity, minusInfinity), minusInfinity);
}

TEST(CtcTokenText, joinsTextsAndTurnsWordMarksIntoSpaces) {
  EXPECT_EQ(decodeCtcTokenIds({1, 2, 3, 77}, kVocabulary), "ab cat");
  EXPECT_EQ(decodeCtcTokenIds({}, kVocabulary), "");
}

}  // namespace
}  // namespace VoxLattice

namespace VoxLattice {
namespace {

TEST(CtcMultiArray, decodesTheFirstBatchItemThroughStrides) {
  // [1, 3, 5] with padded rows: "a", "a", blank.
  platform::ml::MLMultiArray array({1, 3, 5}, platform::ml::MLMultiArrayDataType::float32, {24, 8, 1});
  array.fill(-9.0);
  for (std::int64_t t = 0; t < 3; ++t) array.setValue(t * 5 + (t < 2 ? 1 : 0), -0.1);
  EXPECT_EQ(ctcBeamSearch(array, kVocabulary, nullptr, 4, 1, 0, 0, 4), "a");
  EXPECT_EQ(ctcGreedyDecode(array, kVocabulary, 0), "a");
  EXPECT_TRUE(logProbRows(platform::ml::MLMultiArray({3, 5}, platform::ml::MLMultiArrayDataType::float32)).empty());
}

}  // namespace
}  // namespace VoxLattice
