/*
 * Checks ChunkTokenMerger::mergeChunks against a table of small left/right lists, one case per
 * branch of the merge, followed by focused tests on timing, the run-length threshold and ties
 * between runs. The file closes with SequenceMatcher's tie and empty cases. Left tokens get
 * confidence 0.25 and right tokens 0.75. Most checks compare only ids and frames through show,
 * while matchedTokensKeepTheLeftTiming compares whole tokens.
 */
#include "speech/asr/ChunkTokenMerger.h"

#include <gtest/gtest.h>

#include <string>

#include "speech/asr/SequenceMatcher.h"

namespace VoxLattice {
namespace {

// Tokens written as (id, frame); confidence and duration travel along untouched.
struct T {
  // A token as written in the tables: vocabulary id and encoder frame.
  int id, frame;
};

// Every token built here has duration 1, so only the confidence argument varies between lists.
std::vector<ChunkToken> tokens(std::initializer_list<T> list, float confidence) {
  std::vector<ChunkToken> result;
  for (const T& t : list)
    result.push_back({.token = t.id, .timestamp = t.frame, .confidence = confidence, .duration = 1});
  return result;
}

// Renders only id and timestamp, so comparisons through it ignore confidence; that is why expected
// lists can be built with confidence 0.
std::string show(const std::vector<ChunkToken>& list) {
  std::string text;
  for (const ChunkToken& t : list) text += "(" + std::to_string(t.token) + "," + std::to_string(t.timestamp) + ")";
  return text;
}

struct MergeCase {
  const char* name;
  std::initializer_list<T> left, right;
  std::initializer_list<T> expected;
};

TEST(ChunkTokenMerger, mergesNeighbouringChunks) {
  // Trace of "contiguous run": the right list starts at 8.88 s, so every left token ends after
  // 6.88 s and the whole left list is the window; ids 6,7,8 match within 0.08 s as a run of 3, at
  // least 4 / 2; the result is left 5 and the left 6,7,8, followed by the right 9.
  const MergeCase cases[] = {
      {"empty left", {}, {{1, 10}, {2, 20}}, {{1, 10}, {2, 20}}},
      {"empty right", {{1, 10}, {2, 20}}, {}, {{1, 10}, {2, 20}}},
      {"no overlap: end 8.08 s meets start 8.08 s",
       {{1, 90}, {2, 100}},
       {{3, 101}, {4, 110}},
       {{1, 90}, {2, 100}, {3, 101}, {4, 110}}},
      {"contiguous run",
       {{5, 100}, {6, 110}, {7, 120}, {8, 130}},
       {{6, 111}, {7, 121}, {8, 131}, {9, 140}},
       {{5, 100}, {6, 110}, {7, 120}, {8, 130}, {9, 140}}},
      {"longest common subsequence with gaps",
       {{10, 100}, {11, 105}, {12, 110}, {13, 120}},
       {{10, 101}, {12, 111}, {14, 115}, {13, 121}},
       {{10, 100}, {11, 105}, {12, 110}, {14, 115}, {13, 120}}},
      {"equal gaps keep the left one",
       {{1, 100}, {2, 105}, {3, 110}, {5, 115}},
       {{1, 101}, {9, 106}, {3, 111}, {4, 120}},
       {{1, 100}, {2, 105}, {3, 110}, {4, 120}}},
      {"a left window of 3 accepts a run of one pair",
       {{1, 100}, {2, 105}, {3, 110}},
       {{1, 101}, {9, 106}, {3, 111}, {4, 120}},
       {{1, 100}, {9, 106}, {3, 111}, {4, 120}}},
      {"midpoint cut drops tokens on the wrong side from both lists",
       {{1, 0}, {2, 100}},
       {{3, 95}, {4, 200}},
       {{1, 0}, {4, 200}}},
      {"same id 13 frames (1.04 s) apart is no match: midpoint cut",
       {{1, 90}, {2, 100}},
       {{2, 87}, {3, 120}},
       {{1, 90}, {3, 120}}},
      {"same id 12 frames (0.96 s) apart matches",
       {{1, 90}, {2, 100}},
       {{2, 88}, {3, 120}},
       {{1, 90}, {2, 100}, {3, 120}}},
      {"left tokens after the last match and right tokens before the first are dropped",
       {{1, 100}, {2, 110}, {3, 120}, {7, 125}},
       {{8, 95}, {2, 111}, {3, 121}, {4, 130}},
       {{1, 100}, {2, 110}, {3, 120}, {4, 130}}},
  };
  // An overlap of 2.0 gives the 1.0 s tolerance that the 12-frame and 13-frame cases sit on either
  // side of.
  const ChunkTokenMerger merger(2.0);
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ChunkToken> merged = merger.mergeChunks(tokens(c.left, 0.25f), tokens(c.right, 0.75f));
    EXPECT_EQ(show(merged), show(tokens(c.expected, 0.0f)));
  }
}

// Full ChunkToken equality includes confidence, so 0.25 in the first four results proves they are
// the left list's tokens and 0.75 in the last proves it is the right one.
TEST(ChunkTokenMerger, matchedTokensKeepTheLeftTiming) {
  const std::vector<ChunkToken> left = tokens({{5, 100}, {6, 110}, {7, 120}, {8, 130}}, 0.25f);
  const std::vector<ChunkToken> right = tokens({{6, 111}, {7, 121}, {8, 131}, {9, 140}}, 0.75f);
  const std::vector<ChunkToken> merged = ChunkTokenMerger().mergeChunks(left, right);
  ASSERT_EQ(merged.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(merged[i], left[i]);
  EXPECT_EQ(merged[4], right[3]);
}

// The bar is leftWindow.size() / 2 with integer division: 5 / 2 = 2, so two pairs pass and one
// does not.
TEST(ChunkTokenMerger, runNeedsHalfTheLeftWindow) {
  // Left window of 5 tokens: a run of 2 pairs is enough. The run (3,4) at frames 120-130 is
  // taken and the left gap before it is kept.
  const ChunkTokenMerger merger;
  // Left 5 at frame 140 follows the last match, so it is dropped, and the right 6 and 7 end the
  // list.
  EXPECT_EQ(show(merger.mergeChunks(tokens({{1, 100}, {2, 105}, {3, 120}, {4, 130}, {5, 140}}, 0),
                                    tokens({{3, 121}, {4, 131}, {6, 141}, {7, 150}}, 0))),
            show(tokens({{1, 100}, {2, 105}, {3, 120}, {4, 130}, {6, 141}, {7, 150}}, 0)));

  // A run of one pair is too short: the subsequence search pairs 1 and 3 (not adjacent in the
  // right window), and the right gap [9] between them is longer than the empty left gap.
  EXPECT_EQ(show(merger.mergeChunks(tokens({{1, 100}, {3, 110}, {5, 120}, {6, 130}, {7, 140}}, 0),
                                    tokens({{1, 101}, {9, 105}, {3, 111}, {8, 150}}, 0))),
            show(tokens({{1, 100}, {9, 105}, {3, 110}, {8, 150}}, 0)));
}

TEST(ChunkTokenMerger, equalRunsPreferTheSmallerLeftPosition) {
  // Runs (1,2) and (3,4) both have two pairs; the first one wins, so 3 and 4 come from the
  // right list after it.
  const ChunkTokenMerger merger;
  // Both runs reach the 4 / 2 = 2 bar; the left tokens 3 and 4 fall after the last match of the
  // chosen run, so they are dropped.
  EXPECT_EQ(show(merger.mergeChunks(tokens({{1, 100}, {2, 102}, {3, 104}, {4, 106}}, 0),
                                    tokens({{1, 100}, {2, 102}, {5, 103}, {3, 104}, {4, 106}}, 0))),
            show(tokens({{1, 100}, {2, 102}, {5, 103}, {3, 104}, {4, 106}}, 0)));
}

// Pins which of several equal-length answers SequenceMatcher returns: "A" against "AA" pairs left
// 0 with right 1, and "AB" against "BA" keeps B (left 1, right 0); only the length is checked for
// the longer pair, and empty or disjoint inputs give no matches.
TEST(SequenceMatcher, longestCommonSubsequenceTies) {
  const auto equal = [](char a, char b) { return a == b; };
  using Matches = std::vector<SequenceMatch>;
  EXPECT_EQ(SequenceMatcher::findLongestCommonSubsequence(std::string("A"), std::string("AA"), equal),
            (Matches{{0, 1, 1}}));
  EXPECT_EQ(SequenceMatcher::findLongestCommonSubsequence(std::string("AB"), std::string("BA"), equal),
            (Matches{{1, 0, 1}}));
  EXPECT_EQ(SequenceMatcher::findLongestCommonSubsequence(std::string("ABCBDAB"), std::string("BDCABA"), equal).size(),
            4u);
  EXPECT_TRUE(SequenceMatcher::findLongestCommonSubsequence(std::string(), std::string("A"), equal).empty());
  EXPECT_TRUE(SequenceMatcher::findLongestCommonSubsequence(std::string("AB"), std::string("CD"), equal).empty());
}

}  // namespace
}  // namespace VoxLattice
