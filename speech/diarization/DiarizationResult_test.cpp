/*
 * Checks that segments get distinct ids and a duration, and that DiarizerConfig's defaults match
 * defaultConfig() while the record accepts settings the diarizer refuses.
 */
#include "speech/diarization/DiarizationResult.h"

#include <gtest/gtest.h>

#include "speech/diarization/DiarizerConfig.h"

namespace VoxLattice {
namespace {

TEST(TimedSpeakerSegment, everySegmentGetsItsOwnIdAndADuration) {
  const TimedSpeakerSegment a("1", {0.6f, 0.8f}, 2.0f, 5.5f, 0.8f);
  const TimedSpeakerSegment b("1", {0.6f, 0.8f}, 2.0f, 5.5f, 0.8f);
  EXPECT_NE(a.id(), b.id());
  EXPECT_FLOAT_EQ(a.durationSeconds(), 3.5f);

  // The optional speaker database and timings stay empty unless they are passed in.
  const DiarizationResult result({a, b});
  EXPECT_EQ(result.segments.size(), 2u);
  EXPECT_FALSE(result.speakerDatabase.has_value());
  EXPECT_FALSE(result.timings.has_value());
}

TEST(DiarizerConfig, defaultsAndNoChecksOnTheRecord) {
  const DiarizerConfig config;
  // defaultConfig() returns a static default-constructed record, so it compares equal to a fresh
  // one.
  EXPECT_EQ(config, DiarizerConfig::defaultConfig());
  EXPECT_FLOAT_EQ(config.clusteringThreshold, 0.7f);
  EXPECT_FLOAT_EQ(config.chunkDuration, 10.0f);
  EXPECT_EQ(config.numClusters, -1);
  DiarizerConfig overlapping;
  overlapping.chunkOverlap = 12;  // accepted here; the diarizer refuses to run it
  EXPECT_NE(overlapping, config);
}

}  // namespace
}  // namespace VoxLattice
