/*
 * Checks the segment's derived times and ordering, length-weighted absorption, rounding in the
 * timeline config and the activity transform, zero reads outside a chunk's rows, and a speaker's
 * list operations, including snapshot and rollback.
 */
#include "speech/diarization/DiarizerSegment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "speech/diarization/DiarizerSpeaker.h"
#include "speech/diarization/DiarizerTimelineConfig.h"

namespace VoxLattice {
namespace {

TEST(DiarizerSegment, derivesTimesLabelsAndOrder) {
  const DiarizerSegment s(2, 10, 15, true, 0.08f, 0.9f);
  EXPECT_EQ(s.length(), 5);
  EXPECT_EQ(s.startTime(), 0.08f * 10.0f);
  EXPECT_EQ(s.endTime(), 0.08f * 15.0f);
  EXPECT_EQ(s.duration(), 0.08f * 5.0f);
  EXPECT_EQ(s.speakerLabel(), "Speaker 2");

  // A segment ending at frame 5 and one starting at frame 5 overlap; a one-frame gap does not.
  EXPECT_TRUE(DiarizerSegment(0, 0, 5, true, 1, 0).overlaps(DiarizerSegment(0, 5, 9, true, 1, 0)));
  EXPECT_FALSE(DiarizerSegment(0, 0, 5, true, 1, 0).overlaps(DiarizerSegment(0, 6, 9, true, 1, 0)));

  std::vector<DiarizerSegment> list{{1, 4, 9, true, 1, 0}, {2, 4, 6, true, 1, 0}, {0, 4, 6, true, 1, 0}};
  // Sorting goes by start, then end, then speaker: (4,6,0), (4,6,2), (4,9,1).
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list[0].speakerIndex, 0);
  EXPECT_EQ(list[1].speakerIndex, 2);
  EXPECT_EQ(list[2].speakerIndex, 1);

  // Equality ignores id, flag and activity.
  EXPECT_EQ(DiarizerSegment(1, 2, 3, true, 1, 0.1f), DiarizerSegment(1, 2, 3, false, 1, 0.7f));
}

TEST(DiarizerSegment, absorbWeighsActivityByLength) {
  DiarizerSegment a(0, 0, 2, true, 1, 1.0f);
  a.absorb(DiarizerSegment(0, 5, 11, true, 1, 0.0f));
  EXPECT_EQ(a.startFrame, 0);
  EXPECT_EQ(a.endFrame, 11);
  EXPECT_FLOAT_EQ(a.activity, 0.25f);
  DiarizerSegment empty(0, 3, 3, true, 1, 0.8f);
  empty.absorb(DiarizerSegment(0, 3, 3, true, 1, 0.8f));
  EXPECT_EQ(empty.activity, 0.0f);
}

TEST(DiarizerTimelineConfig, secondsRoundHalfAwayFromZero) {
  // The ±0.2 s values are 2.5 frames at 0.08 s per frame, and the expected pads of 3 and -3 show
  // that halves round away from zero.
  auto config = DiarizerTimelineConfig::fromSeconds(std::nullopt, std::nullopt, 0.5f, 0.5f, 0.2f, -0.2f, 0, 0,
                                                    DiarizerActivityType::sigmoids, std::nullopt, true);
  EXPECT_EQ(config.numSpeakers, 1);
  EXPECT_EQ(config.frameDurationSeconds, 0.08f);
  EXPECT_EQ(config.onsetPadFrames, 3);
  EXPECT_EQ(config.offsetPadFrames, -3);
  EXPECT_THROW(framesFromSeconds(1.0f, 0.0f), std::invalid_argument);
}

TEST(DiarizerTimelineConfig, logitsClampTheProbability) {
  EXPECT_EQ(evaluateActivity(DiarizerActivityType::logits, 0.5f), 0.0f);
  // Logits clamp 0 and 1 to 1e-6 and 0.999999 before taking log-odds, so both ends stay finite;
  // NaN passes through unchanged.
  EXPECT_FLOAT_EQ(evaluateActivity(DiarizerActivityType::logits, 0.0f), std::log(1e-6f / (1.0f - 1e-6f)));
  EXPECT_FLOAT_EQ(evaluateActivity(DiarizerActivityType::logits, 1.0f), std::log(0.999999f / (1.0f - 0.999999f)));
  EXPECT_TRUE(std::isnan(evaluateActivity(DiarizerActivityType::logits, std::nanf(""))));
  EXPECT_EQ(evaluateActivity(DiarizerActivityType::sigmoids, 0.3f), 0.3f);
}

TEST(DiarizerChunkResult, readsZeroOutsideItsRows) {
  // Start frame 7 plus 2 finalized rows puts the tentative row at frame 9. Speaker 1 of row 1 is
  // element 1*2+1 = 3.
  const DiarizerChunkResult chunk(7, {0.1f, 0.2f, 0.3f, 0.4f}, 2, {0.5f, 0.6f}, 1);
  EXPECT_EQ(chunk.tentativeStartFrame(), 9);
  EXPECT_EQ(chunk.probability(1, 1, 2), 0.4f);
  EXPECT_EQ(chunk.probability(0, 2, 2), 0.0f);
  EXPECT_EQ(chunk.probability(2, 0, 2), 0.0f);
  EXPECT_EQ(chunk.tentativeProbability(1, 0, 2), 0.6f);
}

TEST(DiarizerSpeaker, listsPopsAndFinalize) {
  DiarizerSpeaker speaker(UUID::random(), 3);
  EXPECT_EQ(speaker.description(), "Speaker 3");
  speaker.appendFinalized({3, 0, 4, true, 0.5f, 1});
  // A rejecting predicate leaves the segment in place. popLast then takes it from the finalized
  // list because the tentative list is empty.
  EXPECT_FALSE(speaker.popLastIf([](const DiarizerSegment&) { return false; }).has_value());
  EXPECT_EQ(speaker.finalizedSegmentCount(), 1);
  EXPECT_EQ(speaker.popLast()->endFrame, 4);
  EXPECT_FALSE(speaker.hasSegments());

  speaker.appendFinalized({3, 0, 4, true, 0.5f, 1});
  speaker.append({3, 6, 8, false, 0.5f, 1});
  speaker.append({3, 9, 10, false, 0.5f, 1});
  // append routed the two unfinalized segments to the tentative list. That gives 4 + 2 + 1 = 7
  // frames, which at 0.5 s each is 3.5 s.
  EXPECT_EQ(speaker.numSpeechFrames(), 7);
  EXPECT_FLOAT_EQ(speaker.speechDuration(), 3.5f);
  EXPECT_EQ(speaker.lastSegment()->startFrame, 9);
  speaker.finalize();
  EXPECT_EQ(speaker.tentativeSegmentCount(), 0);
  const auto finalized = speaker.finalizedSegments();
  ASSERT_EQ(finalized.size(), 3u);
  // finalize moves segments without changing their flags.
  EXPECT_FALSE(finalized[2].isFinalized);

  speaker.rename("Ada");
  EXPECT_EQ(speaker.description(), "Ada");
  const auto snapshot = speaker.takeSnapshot();
  speaker.reset();
  speaker.rename("Grace");
  // keepingName true restores the lists but keeps the current name; false restores the snapshot's
  // name as well.
  speaker.rollback(snapshot, true);
  EXPECT_EQ(speaker.description(), "Grace");
  EXPECT_EQ(speaker.segmentCount(), 3);
  speaker.rollback(snapshot, false);
  EXPECT_EQ(speaker.description(), "Ada");
}

}  // namespace
}  // namespace VoxLattice
