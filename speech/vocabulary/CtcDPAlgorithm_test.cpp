/*
 * Checks the keyword spotters and greedy decoding on small matrices where every log-probability is
 * -10 except a few chosen cells, so each expected score and frame can be traced by hand.
 */
#include "speech/vocabulary/CtcDPAlgorithm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace VoxLattice {
namespace {

using CtcDPAlgorithm::ctcWordSpotConstrained;
using CtcDPAlgorithm::ctcWordSpotMultiple;

// `frames` frames over a 4-token vocabulary, every value -10 except those set.
CtcLogProbs matrix(size_t frames) { return CtcLogProbs(frames, std::vector<float>(4, -10.0f)); }

TEST(CtcDPAlgorithm, matchSpansTheFrameOfTheLastToken) {
  auto one = matrix(12);
  one[7][2] = -0.5f;
  one[9][2] = -0.5f;  // equal later best: the earliest wins
  const auto single = ctcWordSpotConstrained(one, {2}, 0, 12);
  EXPECT_FLOAT_EQ(single.score, -0.5f);
  EXPECT_EQ(single.startFrame, 7);
  EXPECT_EQ(single.endFrame, 8);

  auto three = matrix(12);
  three[2][1] = -0.1f;
  three[5][2] = -0.2f;
  three[9][3] = -0.3f;
  const auto placed = ctcWordSpotConstrained(three, {1, 2, 3}, 0, 12);
  EXPECT_FLOAT_EQ(placed.score, (-0.1f - 0.2f - 0.3f) / 3.0f);
  EXPECT_EQ(placed.startFrame, 9);
  EXPECT_EQ(placed.endFrame, 10);
  const auto multiple = ctcWordSpotMultiple(three, {1, 2, 3}, -5.0f, true);
  ASSERT_EQ(multiple.size(), 1u);
  EXPECT_EQ(multiple[0].startFrame, 9);
  // The only candidate scores -0.2, below minScore -0.1, so nothing is reported.
  EXPECT_TRUE(ctcWordSpotMultiple(three, {1, 2, 3}, -0.1f, true).empty());
}

TEST(CtcDPAlgorithm, windowsAreClippedAndMayNotFit) {
  const float minusInfinity = -std::numeric_limits<float>::infinity();
  auto m = matrix(10);
  m[8][1] = -1.0f;
  const auto clipped = ctcWordSpotConstrained(m, {1}, -5, 50);
  EXPECT_EQ(clipped.startFrame, 8);
  // Inside [3, 6) token 1 only has -10, so the score is -10 and the frame stays inside the window.
  const auto window = ctcWordSpotConstrained(m, {1}, 3, 6);
  EXPECT_FLOAT_EQ(window.score, -10.0f);
  EXPECT_GE(window.startFrame, 3);
  struct Case {
    std::vector<std::int64_t> tokens;
    std::int64_t start;
    std::int64_t end;
  };
  // None of these fit: three tokens in two frames, no tokens, an empty window, and a window
  // clipped to [0, -1); the start is always the clipped start.
  for (const Case& c : {Case{{1, 2, 3}, 4, 6}, Case{{}, 2, 8}, Case{{1}, 6, 6}, Case{{1}, -3, -1}}) {
    const auto match = ctcWordSpotConstrained(m, c.tokens, c.start, c.end);
    EXPECT_EQ(match.score, minusInfinity);
    EXPECT_EQ(match.startFrame, std::max<std::int64_t>(0, c.start));
    EXPECT_EQ(match.endFrame, match.startFrame);
  }
}

TEST(CtcDPAlgorithm, wildcardsAndInvalidTokens) {
  auto m = matrix(6);
  m[1][1] = -1.0f;
  m[4][2] = -1.0f;
  // Token 1 on frame 1 and token 2 on frame 4, with the wildcard on a frame between them at no
  // cost.
  const auto wild = ctcWordSpotConstrained(m, {1, -1, 2}, 0, 6);
  EXPECT_FLOAT_EQ(wild.score, -1.0f);  // (-1 + -1) / 2 non-wildcard tokens
  EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount({1, -1, 2}), 2);
  // Only wildcards: the count is 0, so the raw sum 0 is returned.
  EXPECT_EQ(ctcWordSpotConstrained(m, {-1, -1}, 0, 6).score, 0.0f);
  ASSERT_EQ(ctcWordSpotMultiple(m, {-1}, -1.0f, true).size(), 1u);

  // Id 9 lies outside the 4-wide frames, so its column stays at kLowest, divided by the two
  // non-wildcard ids; the start falls back to the window start.
  const auto invalid = ctcWordSpotConstrained(m, {1, 9}, 1, 6);
  EXPECT_FLOAT_EQ(invalid.score, -3.4028235e38f / 2.0f);
  EXPECT_EQ(invalid.startFrame, 1);
  // The score stays at kLowest, far below minScore -1000, so nothing is reported.
  EXPECT_TRUE(ctcWordSpotMultiple(m, {1, -7}, -1000.0f, true).empty());
}

TEST(CtcDPAlgorithm, greedyDecoding) {
  const CtcVocabulary vocabulary{{5,
                                  "\xE2\x96\x81"
                                  "he"},
                                 {6, "llo"},
                                 {7,
                                  "\xE2\x96\x81"
                                  "world"}};
  auto frame = [](std::int64_t best) {
    std::vector<float> f(9, -5.0f);
    f[static_cast<size_t>(best)] = -0.1f;
    return f;
  };
  // Id 8 is the blank; the mark on the first token yields no leading space.
  EXPECT_EQ(ctcGreedyDecode({frame(5), frame(6), frame(6), frame(8), frame(7)}, vocabulary, 8), "hello world");
  // [5, 5, blank, 5, 7] gives ids 5, 5, 7; the unknown id 3 is dropped from the text.
  EXPECT_EQ(ctcGreedyDecode({frame(5), frame(5), frame(8), frame(5), {}, frame(3), frame(7)}, vocabulary, 8),
            "he he world");
}

}  // namespace
}  // namespace VoxLattice
