/*
 * Checks DER components on hand-built segment sets, the collar and grid edge cases, the argument
 * checks, and the assignment solver against brute force.
 */
#include "speech/diarization/DiarizationDER.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "speech/diarization/internal/Hungarian.h"

namespace VoxLattice {
namespace {

using Map = std::map<std::string, std::string>;

TEST(DiarizationDER, partCases) {
  struct Case {
    const char* name;
    std::vector<DERSpeakerSegment> ref;
    std::vector<DERSpeakerSegment> hyp;
    double step;
    double collar;
    double der, confusion, falseAlarm, miss, total;
    Map mapping;
  };
  // Each row gives the step and collar, then der, confusion, false alarm, miss and total reference
  // seconds, then the mapping. In the split case, X and Y each share 50 frames with A. Only one of
  // them can take A, so the other's 50 frames are confusion and der is 50 / 100 = 0.5. In the last
  // case there is no shared frame, so the result is 5 s missed and 5 s false alarm over 5 s of
  // reference, giving 2.0.
  const Case cases[] = {
      {"same turns, other labels",
       {{"A", 0, 10}, {"B", 10, 20}, {"A", 20, 25}},
       {{"x", 0, 10}, {"y", 10, 20}, {"x", 20, 25}},
       1,
       0,
       0,
       0,
       0,
       0,
       25,
       Map{{"x", "A"}, {"y", "B"}}},
      {"no hypothesis", {{"A", 0, 100}}, {}, 1, 0, 1.0, 0, 0, 100, 100, Map{}},
      {"one reference speaker split in two",
       {{"A", 0, 100}},
       {{"X", 0, 50}, {"Y", 50, 100}},
       1,
       0,
       0.5,
       50,
       0,
       0,
       100,
       Map{{"X", "A"}}},
      {"hypothesis beyond the reference", {{"A", 0, 10}}, {{"X", 0, 15}}, 1, 0, 0.5, 0, 5, 0, 10, Map{{"X", "A"}}},
      {"two reference speakers at once, one hypothesis",
       {{"A", 0, 1}, {"B", 0, 1}},
       {{"X", 0, 1}},
       1,
       0,
       0.5,
       0,
       0,
       1,
       2,
       Map{{"X", "A"}}},
      {"both empty", {}, {}, 1, 0, 0, 0, 0, 0, 0, Map{}},
      {"collar removes frames around each boundary",
       {{"A", 0, 10}},
       {{"X", 0, 9}},
       1,
       2,
       0,
       0,
       0,
       0,
       8,
       Map{{"X", "A"}}},
      {"no common frame is no mapping", {{"A", 0, 5}}, {{"X", 5, 10}}, 1, 0, 2.0, 0, 5, 5, 5, Map{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DERResult r = DiarizationDER::compute(c.ref, c.hyp, c.step, c.collar);
    EXPECT_DOUBLE_EQ(r.der, c.der);
    EXPECT_DOUBLE_EQ(r.confusion, c.confusion);
    EXPECT_DOUBLE_EQ(r.falseAlarm, c.falseAlarm);
    EXPECT_DOUBLE_EQ(r.miss, c.miss);
    EXPECT_DOUBLE_EQ(r.totalRefSpeech, c.total);
    EXPECT_EQ(r.mapping, c.mapping);
  }
}

TEST(DiarizationDER, collarAtQuarterSecondSteps) {
  // Reference A on [0, 5): its end at 5.0 s with a 0.5 s collar leaves frames 19 and 20
  // unscored; its start at 0 leaves frame 0 (from = floor(-1) clamps to 0, to = 1).
  const std::vector<DERSpeakerSegment> ref{{"A", 0, 5}};
  // Here lastTime 5 at step 0.25 gives ceil(20) + 1 = 21 frames. A covers frames 0 to 19, since
  // its end maps to ceil(19.5) = 20, which is exclusive.
  const auto all = DiarizationDER::compute(ref, {}, 0.25, 0);
  const auto collared = DiarizationDER::compute(ref, {}, 0.25, 0.5);
  EXPECT_DOUBLE_EQ(all.totalRefSpeech, 5.0);             // frames 0..19
  EXPECT_DOUBLE_EQ(collared.totalRefSpeech, 5.0 - 0.5);  // minus frames 0 and 19
  // Hypothesis speech only in frame 20 is not scored either.
  const auto hyp20 = DiarizationDER::compute(ref, {{"X", 5.0, 5.25}}, 0.25, 0.5);
  EXPECT_DOUBLE_EQ(hyp20.falseAlarm, 0.0);
  // Frame 21 is past the end collar, which stops at to = ceil(5.25 / 0.25) = 21, so it counts as
  // 0.25 s of false alarm.
  const auto hyp21 = DiarizationDER::compute(ref, {{"X", 5.25, 5.5}}, 0.25, 0.5);
  EXPECT_DOUBLE_EQ(hyp21.falseAlarm, 0.25);
}

TEST(DiarizationDER, emptySegmentsStillCountAsSpeakersAndForTheGrid) {
  // Y's segment is empty (start >= end) but Y is a speaker; its end at 200 s sets the grid.
  const auto r = DiarizationDER::compute({{"A", 0, 10}}, {{"X", 0, 10}, {"Y", 200, 150}}, 1, 0);
  EXPECT_DOUBLE_EQ(r.der, 0);
  EXPECT_EQ(r.mapping, (Map{{"X", "A"}}));
  // Negative times clamp to the grid.
  const auto negative = DiarizationDER::compute({{"A", -5, 2}}, {{"X", -5, 2}}, 1, 0);
  // The start -5 clamps to frame 0 and the end 2 maps to ceil(1.5) = 2, so frames 0 and 1 give 2
  // s.
  EXPECT_DOUBLE_EQ(negative.totalRefSpeech, 2);
  EXPECT_DOUBLE_EQ(negative.der, 0);
}

TEST(DiarizationDER, refusesArgumentsItCannotScore) {
  const std::vector<DERSpeakerSegment> ref{{"A", 0, 10}};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each call trips exactly one check; the last one asks for about 1e303 frames, far past the
  // 2^31-cell bound.
  EXPECT_THROW(DiarizationDER::compute(ref, ref, 0, 0), std::invalid_argument);
  EXPECT_THROW(DiarizationDER::compute(ref, ref, -1, 0), std::invalid_argument);
  EXPECT_THROW(DiarizationDER::compute(ref, ref, nan, 0), std::invalid_argument);
  EXPECT_THROW(DiarizationDER::compute(ref, ref, 1, -0.5), std::invalid_argument);
  EXPECT_THROW(DiarizationDER::compute(ref, ref, 1, nan), std::invalid_argument);
  EXPECT_THROW(DiarizationDER::compute(ref, {{"X", 0, inf}}, 1, 0), std::invalid_argument);
  EXPECT_THROW(DiarizationDER::compute({{"A", nan, 3}}, ref, 1, 0), std::invalid_argument);
  EXPECT_THROW(DiarizationDER::compute({{"A", 0, 1e300}}, ref, 1e-3, 0), std::invalid_argument);
}

TEST(Hungarian, findsTheCheapestAssignment) {
  EXPECT_TRUE(internal::solveAssignment({}, 0).empty());
  const std::vector<std::int64_t> cost{4, 1, 3,  //
                                       2, 0, 5,  //
                                       3, 2, 2};
  // Columns 1, 0, 2 give 1 + 2 + 2 = 5, the only optimum among the six permutations.
  EXPECT_EQ(internal::solveAssignment(cost, 3), (std::vector<std::int64_t>{1, 0, 2}));
  // Ties go to the lowest column.
  EXPECT_EQ(internal::solveAssignment(std::vector<std::int64_t>(4, 7), 2), (std::vector<std::int64_t>{0, 1}));

  // Against every permutation on random 5 x 5 matrices.
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::int64_t> value(0, 50);
  for (int trial = 0; trial < 50; ++trial) {
    std::vector<std::int64_t> m(25);
    for (auto& x : m) x = value(rng);
    std::vector<std::int64_t> perm{0, 1, 2, 3, 4};
    std::int64_t best = std::numeric_limits<std::int64_t>::max();
    // Tries all 120 orders of the five columns and keeps the smallest total.
    do {
      std::int64_t total = 0;
      for (std::size_t i = 0; i < 5; ++i) total += m[i * 5 + static_cast<std::size_t>(perm[i])];
      best = std::min(best, total);
    } while (std::next_permutation(perm.begin(), perm.end()));
    const auto assignment = internal::solveAssignment(m, 5);
    std::int64_t total = 0;
    for (std::size_t i = 0; i < 5; ++i) total += m[i * 5 + static_cast<std::size_t>(assignment[i])];
    EXPECT_EQ(total, best);
  }
}

}  // namespace
}  // namespace VoxLattice
