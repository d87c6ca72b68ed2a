/*
 * Tests the timeline's segmenter and storage by feeding rows through addPredictions and comparing
 * the segments it returns, shown as half-open [start, end) frame spans. A table of one-speaker
 * cases covers thresholds, padding, minimum run lengths and gap bridging. Further tests check that
 * tentative rows leave the carried state alone, that any split into steps matches a single step,
 * the stored-row limit, rejection of misaligned input, finalize, reset, rollback and rebuild, and
 * speaker slot management.
 */
#include "speech/diarization/DiarizerTimeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace VoxLattice {
namespace {

struct Span {
  std::int64_t start;
  std::int64_t end;
  friend bool operator==(const Span&, const Span&) = default;
};

std::vector<Span> spans(const std::vector<DiarizerSegment>& segments) {
  std::vector<Span> out;
  for (const auto& s : segments) out.push_back({s.startFrame, s.endFrame});
  return out;
}

std::ostream& operator<<(std::ostream& os, const Span& s) { return os << "[" << s.start << ", " << s.end << ")"; }

DiarizerTimelineConfig oneSpeaker() { return DiarizerTimelineConfig::makeDefault(1, 0.1f); }

TEST(TimelineSegmenter, hysteresisPaddingMinimaAndBridging) {
  struct Case {
    const char* name;
    DiarizerTimelineConfig config;
    std::vector<float> finalized;
    std::vector<float> tentative;
    std::vector<Span> finalizedSpans;
    std::vector<Span> tentativeSpans;
  };
  // Starts from the one-speaker default and applies only the given change, so each case differs
  // from the default in just the fields it sets.
  auto with = [](auto change) {
    auto config = oneSpeaker();
    change(config);
    return config;
  };
  const Case cases[] = {
      {"two runs", oneSpeaker(), {0, 0, 0.9f, 0.9f, 0.9f, 0, 0, 0, 0.9f, 0.9f, 0, 0}, {}, {{2, 5}, {8, 10}}, {}},
      {"thresholds are strict for onset, inclusive for offset",
       oneSpeaker(),
       {0.5f, 0.6f, 0.5f, 0.4f},
       {},
       {{1, 3}},
       {}},
      {"two thresholds",
       with([](auto& c) {
         // Frame 0 (0.5) cannot start a run, 0.8 starts one at frame 1, 0.5 and 0.3 keep it going
         // because they are at or above 0.3, and 0.29 ends it, giving [1, 4).
         c.onsetThreshold = 0.7f;
         c.offsetThreshold = 0.3f;
       }),
       {0.5f, 0.8f, 0.5f, 0.3f, 0.29f, 0},
       {},
       {{1, 4}},
       {}},
      {"pads",
       with([](auto& c) {
         // The raw run [3, 5) grows one frame earlier and two frames later, giving [2, 7).
         c.onsetPadFrames = 1;
         c.offsetPadFrames = 2;
       }),
       {0, 0, 0, 0.9f, 0.9f, 0, 0, 0, 0, 0, 0, 0},
       {},
       {{2, 7}},
       {}},
      {"short run dropped",
       with([](auto& c) { c.minFramesOn = 2; }),
       {0, 0.9f, 0, 0, 0.9f, 0.9f, 0, 0},
       {},
       {{4, 6}},
       {}},
      {"dropped bridged run keeps the pending segment",
       with([](auto& c) {
         // Run [1, 3) is kept. The one-frame gap at frame 3 could be bridged, but the next run
         // lasts only one frame, which is below minFramesOn, so it is dropped and the pending
         // segment stays [1, 3).
         c.minFramesOn = 2;
         c.minFramesOff = 1;
       }),
       {0, 0.9f, 0.9f, 0, 0.9f, 0, 0, 0},
       {},
       {{1, 3}},
       {}},
      {"trailing tentative run", with([](auto& c) { c.minFramesOff = 2; }), {}, {0.9f, 0.9f, 0, 0.9f}, {}, {{0, 4}}},
      {"pending segment at the horizon stays tentative",
       with([](auto& c) { c.minFramesOff = 2; }),
       {0.9f, 0.9f, 0, 0},
       {0.9f},
       {},
       {{0, 5}}},
  };
  // Each case gets a fresh timeline and a single step, so no state carries over between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiarizerTimeline timeline(c.config);
    const auto update = timeline.addPredictions(c.finalized, c.tentative);
    EXPECT_EQ(spans(update.finalizedSegments), c.finalizedSpans);
    EXPECT_EQ(spans(update.tentativeSegments), c.tentativeSpans);
  }
}

TEST(TimelineSegmenter, averagesActivityAndCreatesSpeakersOnTheirFirstSegment) {
  DiarizerTimeline timeline(oneSpeaker());
  auto update = timeline.addPredictions({0.5f, 0.6f, 0.5f, 0.4f}, {});
  ASSERT_EQ(update.finalizedSegments.size(), 1u);
  // The segment covers frames 1 and 2, so its activity is the mean of 0.6 and 0.5.
  EXPECT_FLOAT_EQ(update.finalizedSegments[0].activity, 0.55f);
  const auto speakers = timeline.speakers();
  ASSERT_EQ(speakers.size(), 1u);
  EXPECT_EQ(speakers.at(0)->description(), "Speaker 0");
  EXPECT_FALSE(speakers.at(0)->name.has_value());
}

TEST(TimelineSegmenter, horizonFinalizesOnlyWhenNoLaterRunCanBridge) {
  auto config = oneSpeaker();
  config.minFramesOff = 2;
  DiarizerTimeline timeline(config);
  // After run [0, 2), the two silent finalized frames are a gap that minFramesOff can still
  // bridge, and the tentative frame 4 is speaking, so nothing can be finalized yet.
  auto first = timeline.addPredictions({0.9f, 0.9f, 0, 0}, {0.9f});
  EXPECT_TRUE(first.finalizedSegments.empty());
  // These rows become frames 4 and 5 in place of the tentative row, so the gap grows to four
  // frames and [0, 2) is finalized.
  auto second = timeline.addPredictions({0, 0}, {});
  EXPECT_EQ(spans(second.finalizedSegments), (std::vector<Span>{{0, 2}}));
}

TEST(TimelineSegmenter, tentativePassLeavesTheCarriedStateAlone) {
  DiarizerTimeline timeline(oneSpeaker());
  const auto before = timeline.takeSnapshot().scratches;
  const auto update = timeline.addPredictions({}, {0, 0.9f, 0.9f});
  EXPECT_EQ(spans(update.tentativeSegments), (std::vector<Span>{{1, 3}}));
  // Comparing scratches before and after shows that a tentative-only step does not change the
  // hysteresis state carried between steps.
  EXPECT_EQ(timeline.takeSnapshot().scratches, before);
}

TEST(TimelineSegmenter, listsSlotsInOrder) {
  DiarizerTimeline timeline(DiarizerTimelineConfig::makeDefault(2, 0.1f));
  // Rows alternate speaker 0 and speaker 1 within each frame: speaker 0 speaks in frames 1 and 2,
  // speaker 1 in frames 0 and 1. The output is ordered by slot, even though speaker 1's segment
  // starts earlier.
  const auto update = timeline.addPredictions({0, 0.9f, 0.9f, 0.9f, 0.9f, 0, 0, 0}, {});
  ASSERT_EQ(update.finalizedSegments.size(), 2u);
  EXPECT_EQ(update.finalizedSegments[0].speakerIndex, 0);
  EXPECT_EQ(update.finalizedSegments[1].speakerIndex, 1);
}

// Any split of the finalized rows into steps gives the same finalized segments and
// the same final carried state as one step.
TEST(TimelineSegmenter, oneStepAndManyStepsAgree) {
  // A fixed seed makes every trial reproducible.
  std::mt19937 random(1234);
  std::uniform_real_distribution<float> probability(0.0f, 1.0f);
  std::uniform_int_distribution<int> small(0, 3);
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(trial);
    DiarizerTimelineConfig config = DiarizerTimelineConfig::makeDefault(3, 0.1f);
    config.onsetThreshold = 0.6f;
    config.offsetThreshold = 0.4f;
    config.onsetPadFrames = small(random);
    config.offsetPadFrames = small(random);
    config.minFramesOn = small(random);
    config.minFramesOff = small(random);
    const int frames = 40 + small(random) * 20;
    std::vector<float> rows;
    // Only 0.1 or 0.9 are used, so each value is clearly below the offset threshold or above the
    // onset threshold.
    for (int i = 0; i < frames * 3; ++i) rows.push_back(probability(random) < 0.5f ? 0.1f : 0.9f);

    DiarizerTimeline whole(config);
    auto all = whole.addPredictions(rows, {}).finalizedSegments;
    DiarizerTimeline stepped(config);
    std::vector<DiarizerSegment> pieces;
    for (size_t at = 0; at < rows.size();) {
      // Steps are multiples of three values, so each step holds 1 to 7 whole rows for the three
      // speakers.
      const size_t take = std::min(rows.size() - at, size_t(3) * (1 + random() % 7));
      const std::vector<float> step(rows.begin() + at, rows.begin() + at + take);
      // Every step adds a tentative row in which all speakers are speaking, so the comparison also
      // shows that tentative rows never leak into the finalized results.
      auto segments = stepped.addPredictions(step, {0.9f, 0.9f, 0.9f}).finalizedSegments;
      pieces.insert(pieces.end(), segments.begin(), segments.end());
      at += take;
    }
    // Both lists are sorted because each step reports its segments slot by slot, so the order
    // differs between one step and many steps.
    std::sort(all.begin(), all.end());
    std::sort(pieces.begin(), pieces.end());
    EXPECT_EQ(pieces, all);
    EXPECT_EQ(stepped.takeSnapshot().scratches, whole.takeSnapshot().scratches);
  }
}

TEST(DiarizerTimeline, storesRowsUpToTheLimit) {
  auto config = DiarizerTimelineConfig::makeDefault(2, 0.1f);
  // Ten values with two speakers make five frames. The limit keeps the last three frames (six
  // values), so frame 1 is gone, probability(0, 2) is value 4 and probability(1, 4) is value 9.
  config.maxStoredFrames = 3;
  DiarizerTimeline timeline(config);
  timeline.addPredictions({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {});
  EXPECT_EQ(timeline.finalizedPredictions().size(), 6u);
  EXPECT_TRUE(std::isnan(timeline.probability(0, 1)));
  EXPECT_EQ(timeline.probability(0, 2), 4.0f);
  EXPECT_EQ(timeline.probability(1, 4), 9.0f);
  EXPECT_TRUE(std::isnan(timeline.probability(2, 4)));

  // With a limit of zero, no rows are stored, but segments are still computed from each step.
  config.maxStoredFrames = 0;
  DiarizerTimeline none(config);
  auto update = none.addPredictions({0.9f, 0, 0, 0}, {});
  EXPECT_TRUE(none.finalizedPredictions().empty());
  EXPECT_TRUE(std::isnan(none.probability(0, 0)));
  EXPECT_EQ(update.finalizedSegments.size(), 1u);
}

TEST(DiarizerTimeline, rejectsMisalignedRowsWithoutChangingAnything) {
  DiarizerTimeline timeline(DiarizerTimelineConfig::makeDefault(2, 0.1f));
  try {
    // Seven values cannot split into rows of two speakers.
    timeline.addPredictions(std::vector<float>(7, 0.9f), {});
    FAIL();
  } catch (const DiarizerTimelineError& error) {
    EXPECT_STREQ(error.what(), "The number of finalized predictions (7) isn't a multiple of the speaker count (2).");
  }
  EXPECT_THROW(timeline.addPredictions({}, {0.1f}), DiarizerTimelineError);
  // Both failed calls left no frames behind.
  EXPECT_EQ(timeline.numFrames(), 0);
  timeline.addPredictions({0.9f, 0, 0, 0}, {});
  EXPECT_EQ(timeline.numFinalizedFrames(), 2);
}

TEST(DiarizerTimeline, finalizeMovesTentativeFramesAndSegments) {
  DiarizerTimeline timeline(oneSpeaker());
  // Two silent finalized frames are followed by three speaking tentative frames.
  timeline.addPredictions({0, 0}, {0.9f, 0.9f, 0.9f});
  EXPECT_EQ(timeline.numTentativeFrames(), 3);
  timeline.finalize();
  EXPECT_EQ(timeline.numTentativeFrames(), 0);
  EXPECT_EQ(timeline.numFinalizedFrames(), 5);
  const auto segments = timeline.speakers().at(0)->finalizedSegments();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].startFrame, 2);
  EXPECT_EQ(segments[0].endFrame, 5);
  // finalize moves the segment [2, 5) into the finalized list, but the segment's own isFinalized
  // flag stays false.
  EXPECT_FALSE(segments[0].isFinalized);
  EXPECT_EQ(timeline.speakers().at(0)->tentativeSegmentCount(), 0);
}

TEST(DiarizerTimeline, resetRollbackAndRebuild) {
  DiarizerTimeline timeline(DiarizerTimelineConfig::makeDefault(2, 0.1f));
  // Speaker 0 speaks in frames 0 and 1, giving the segment [0, 2), and upsertSpeaker then names
  // slot 0.
  timeline.addPredictions({0.9f, 0, 0.9f, 0, 0, 0}, {});
  timeline.upsertSpeaker("Ada", 0);
  const auto snapshot = timeline.takeSnapshot();
  timeline.addPredictions({0, 0.9f, 0, 0.9f, 0, 0}, {});
  ASSERT_EQ(timeline.speakers().size(), 2u);
  // Rolling back removes the speaker that was created after the snapshot and restores three
  // finalized frames.
  timeline.rollback(snapshot, false);
  ASSERT_EQ(timeline.speakers().size(), 1u);
  EXPECT_EQ(timeline.speakers().at(0)->finalizedSegmentCount(), 1);
  EXPECT_EQ(timeline.numFinalizedFrames(), 3);

  const auto ada = timeline.speakers().at(0);
  // reset(true) keeps the same speaker object and its name but clears every segment, while
  // reset(false) below drops the speakers too.
  timeline.reset(true);
  EXPECT_EQ(timeline.speakers().at(0)->id(), ada->id());
  EXPECT_EQ(timeline.speakers().at(0)->description(), "Ada");
  EXPECT_FALSE(timeline.hasSegments());
  timeline.reset(false);
  EXPECT_TRUE(timeline.speakers().empty());

  // With isComplete, the tentative row becomes a fourth finalized frame, and speaker 1, who speaks
  // only in that row, ends up with one finalized segment.
  const auto update = timeline.rebuild({0.9f, 0, 0.9f, 0, 0, 0}, {0, 0.9f}, false, true);
  EXPECT_EQ(update.finalizedSegments.size(), 1u);
  EXPECT_EQ(timeline.numFinalizedFrames(), 4);
  EXPECT_EQ(timeline.speakers().at(1)->finalizedSegmentCount(), 1);

  DiarizerTimeline copy(DiarizerTimeline::ConfiguredSnapshot{timeline.config(), timeline.takeSnapshot()});
  EXPECT_EQ(copy.numFinalizedFrames(), 4);
  // A timeline rebuilt from a snapshot recreates its speakers, so their ids differ from the
  // original's.
  EXPECT_NE(copy.speakers().at(1)->id(), timeline.speakers().at(1)->id());
}

TEST(DiarizerTimeline, upsertAndRemoveSpeakers) {
  DiarizerTimeline timeline(DiarizerTimelineConfig::makeDefault(3, 0.1f));
  timeline.upsertSpeaker(std::nullopt, 0);
  timeline.upsertSpeaker(std::nullopt, 1);
  // Slots 0 and 1 are taken, so an unplaced speaker gets the lowest free slot, 2.
  auto named = timeline.upsertSpeaker("Ada", std::nullopt);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->index, 2);
  EXPECT_FALSE(timeline.upsertSpeaker("Bob", std::nullopt));
  // Slot 3 is outside the three-slot capacity.
  EXPECT_FALSE(timeline.upsertSpeaker("Bob", 3));
  // Upserting into an occupied slot renames the speaker already there and returns that same
  // object.
  EXPECT_EQ(timeline.upsertSpeaker("Eve", 2), named);
  EXPECT_EQ(named->description(), "Eve");
  EXPECT_EQ(timeline.removeSpeaker(2, true), named);
  EXPECT_FALSE(timeline.removeSpeaker(2, true));

  auto config = DiarizerTimelineConfig::makeDefault(2, 0.1f);
  // Without stored segments, speakers are refused and none are kept, yet each update still reports
  // its segments.
  config.storeSegments = false;
  DiarizerTimeline unstored(config);
  EXPECT_FALSE(unstored.upsertSpeaker("Ada", 0));
  EXPECT_EQ(unstored.addPredictions({0.9f, 0, 0, 0}, {}).finalizedSegments.size(), 1u);
  EXPECT_TRUE(unstored.speakers().empty());
  EXPECT_FALSE(unstored.hasSegments());
}

TEST(DiarizerTimeline, transfersTheOpenRunToAnInsertedSpeaker) {
  DiarizerTimeline timeline(oneSpeaker());
  // Frames 1 and 2 are finalized and speaking, and the tentative frame 3 is speaking too, so a run
  // is still open.
  timeline.addPredictions({0, 0.9f, 0.9f}, {0.9f});
  auto replacement = std::make_shared<DiarizerSpeaker>(UUID::random(), 5, "Ada");
  // Inserting with transfer moves the speaker from index 5 to slot 0 and hands it the open run as
  // a tentative segment.
  ASSERT_EQ(timeline.upsertSpeaker(replacement, 0, true), replacement);
  EXPECT_EQ(replacement->index, 0);
  EXPECT_EQ(replacement->tentativeSegmentCount(), 1);
  const auto update = timeline.addPredictions({0.9f, 0}, {});
  ASSERT_EQ(update.finalizedSegments.size(), 1u);
  // The finalized segment starts at frame 1, so the run begun before the replacement continues
  // under the new speaker.
  EXPECT_EQ(update.finalizedSegments[0].startFrame, 1);
  EXPECT_EQ(timeline.speakers().at(0)->description(), "Ada");
}

}  // namespace
}  // namespace VoxLattice
