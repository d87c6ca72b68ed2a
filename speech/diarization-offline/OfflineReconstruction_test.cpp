#include "speech/diarization-offline/OfflineReconstruction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

namespace VoxLattice {
namespace {

using Rows = std::vector<std::vector<float>>;
using Clusters = std::vector<std::vector<std::int64_t>>;

struct Turn {
  std::string speaker;
  float start;
  float end;
};

// Every window frame kept as reconstruction sees it, no merging, no overlap removal.
OfflineDiarizerConfig rawConfig() {
  OfflineDiarizerConfig config;
  config.embedding.minSegmentDurationSeconds = 0.0;
  config.postProcessing.minGapDurationSeconds = 0.0;
  config.postProcessing.exclusiveSegments = false;
  return config;
}

SegmentationOutput windows(const std::vector<Rows>& chunks, std::vector<double> offsets, double frameDuration) {
  SegmentationOutput out;
  for (const Rows& rows : chunks) out.speakerWeights.push_back(FrameMatrix::fromRows(rows));
  out.numChunks = static_cast<std::int64_t>(chunks.size());
  out.numFrames = static_cast<std::int64_t>(chunks.front().size());
  out.numSpeakers = 3;
  out.chunkOffsets = std::move(offsets);
  out.frameDuration = frameDuration;
  return out;
}

// n frames of the same weights.
Rows frames(std::size_t n, std::vector<float> weights) { return Rows(n, weights); }
Rows operator+(Rows a, const Rows& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void expectTurns(std::vector<TimedSpeakerSegment> segments, std::vector<Turn> expected) {
  // Runs that close together may come in either order; compare by start, then speaker.
  std::sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
    return std::tie(a.startTimeSeconds, a.speakerId) < std::tie(b.startTimeSeconds, b.speakerId);
  });
  ASSERT_EQ(segments.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(segments[i].speakerId, expected[i].speaker);
    EXPECT_NEAR(segments[i].startTimeSeconds, expected[i].start, 1e-5);
    EXPECT_NEAR(segments[i].endTimeSeconds, expected[i].end, 1e-5);
  }
}

const std::vector<std::vector<double>> kThreeCentroids = {{1, 0}, {0, 1}, {1, 1}};

TEST(OfflineReconstruction, windowFramesLandOnTheNearestGlobalFrame) {
  // One 589-frame window at 2.0 s: its frame 0 is global frame 117.8, rounded to 118.
  const double d = 10.0 / 589.0;
  const auto segmentation = windows({frames(100, {1, 0, 0}) + frames(489, {0, 0, 0})}, {2.0}, d);
  const auto segments =
      OfflineReconstruction(OfflineDiarizerConfig()).buildSegments(segmentation, {{0, -2, -2}}, {{0.5, 0.25}});
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].speakerId, "S1");
  EXPECT_FLOAT_EQ(segments[0].startTimeSeconds, static_cast<float>(118 * d));
  EXPECT_FLOAT_EQ(segments[0].endTimeSeconds, static_cast<float>(218 * d));
  EXPECT_EQ(segments[0].embedding, (std::vector<float>{0.5f, 0.25f}));
  EXPECT_FLOAT_EQ(segments[0].qualityScore, 1.0f);
}

TEST(OfflineReconstruction, speakerCountsRoundHalfToEvenAndPickTheMostVoted) {
  // Two 20-frame windows of 0.1 s frames, the second at 1.0 s; over their overlap the
  // average count is 0.5 (none), 1.5 (two) and 2.5 (two).
  const auto segmentation =
      windows({frames(10, {1, 0, 0}) + frames(3, {1, 0, 0}) + frames(4, {1, 1, 0}) + frames(3, {1, 1, 1}),
               frames(3, {0, 0, 0}) + frames(4, {1, 0, 0}) + frames(3, {0, 1, 1}) + frames(10, {0, 1, 0})},
              {0.0, 1.0}, 0.1);
  const auto segments =
      OfflineReconstruction(rawConfig()).buildSegments(segmentation, {{0, 1, 2}, {0, 1, 2}}, kThreeCentroids);
  expectTurns(segments, {{"S1", 0.0f, 1.0f}, {"S1", 1.3f, 1.7f}, {"S2", 1.3f, 3.0f}, {"S3", 1.7f, 2.0f}});
}

TEST(OfflineReconstruction, onlyVotedClustersSpeak) {
  // Two local speakers active, but only one has a cluster (3): no second speaker is made up.
  const auto segmentation = windows({frames(20, {1, 1, 0})}, {0.0}, 0.1);
  const std::vector<std::vector<double>> four = {{1}, {2}, {3}, {4}};
  const auto segments = OfflineReconstruction(rawConfig()).buildSegments(segmentation, {{3, -2, -2}}, four);
  expectTurns(segments, {{"S4", 0.0f, 2.0f}});

  // Without centroids there is one cluster, "S1", with an empty embedding.
  const auto single = OfflineReconstruction(rawConfig()).buildSegments(segmentation, {{0, -2, -2}}, {});
  expectTurns(single, {{"S1", 0.0f, 2.0f}});
  EXPECT_TRUE(single[0].embedding.empty());

  // A window without a cluster row, and degenerate input.
  EXPECT_TRUE(OfflineReconstruction(rawConfig()).buildSegments(segmentation, {}, four).empty());
  SegmentationOutput noFrames = segmentation;
  noFrames.frameDuration = 0.0;
  EXPECT_TRUE(OfflineReconstruction(rawConfig()).buildSegments(noFrames, {{0, -2, -2}}, four).empty());
}

TEST(OfflineReconstruction, mergesNeighboursOfOneSpeaker) {
  const OfflineReconstruction reconstruction{OfflineDiarizerConfig()};
  const std::vector<TimedSpeakerSegment> apart = {{"S1", {}, 0.0f, 5.0f, 1.0f}, {"S1", {}, 5.05f, 8.0f, 0.5f}};
  const auto merged = reconstruction.mergeSegments(apart, 0.1);
  expectTurns(merged, {{"S1", 0.0f, 8.0f}});
  EXPECT_FLOAT_EQ(merged[0].qualityScore, (5.0f * 1.0f + 2.95f * 0.5f) / 7.95f);
  EXPECT_NE(merged[0].id(), apart[0].id());

  // Another speaker starting in between keeps them apart.
  const auto kept = reconstruction.mergeSegments(
      {{"S1", {}, 0.0f, 5.0f, 1.0f}, {"S1", {}, 5.05f, 8.0f, 1.0f}, {"S2", {}, 5.02f, 7.0f, 1.0f}}, 0.1);
  EXPECT_EQ(kept.size(), 3u);
}

TEST(OfflineReconstruction, shortTurnsAndOverlapsAreRemoved) {
  const OfflineReconstruction reconstruction{OfflineDiarizerConfig()};
  expectTurns(reconstruction.sanitize({{"S1", {}, 2.0f, 2.99f, 1.0f}, {"S2", {}, 3.0f, 4.0f, 1.0f}}),
              {{"S2", 3.0f, 4.0f}});

  const auto trimmed = reconstruction.sanitize({{"S1", {}, 0.0f, 10.0f, 1.0f}, {"S2", {}, 9.0f, 12.0f, 0.9f}});
  expectTurns(trimmed, {{"S1", 0.0f, 10.0f}, {"S2", 10.0f, 12.0f}});
  EXPECT_FLOAT_EQ(trimmed[1].qualityScore, 0.9f * 2.0f / 3.0f);

  // What is left is too short, or nothing is left.
  for (const float end : {10.5f, 8.0f}) {
    SCOPED_TRACE(end);
    expectTurns(
        reconstruction.sanitize({{"S1", {}, 0.0f, 10.0f, 1.0f}, {"S2", {}, end == 8.0f ? 2.0f : 9.0f, end, 1.0f}}),
        {{"S1", 0.0f, 10.0f}});
  }

  OfflineDiarizerConfig overlapping;
  overlapping.postProcessing.exclusiveSegments = false;
  expectTurns(
      OfflineReconstruction(overlapping).sanitize({{"S1", {}, 0.0f, 10.0f, 1.0f}, {"S2", {}, 9.0f, 12.0f, 1.0f}}),
      {{"S1", 0.0f, 10.0f}, {"S2", 9.0f, 12.0f}});
}

TEST(OfflineReconstruction, speakerDatabaseHoldsMeanEmbeddings) {
  const auto database =
      OfflineReconstruction(OfflineDiarizerConfig())
          .buildSpeakerDatabase({{"S1", {1, 2}, 0, 1, 1}, {"S2", {5, 5}, 1, 2, 1}, {"S1", {3, 4}, 2, 3, 1}});
  EXPECT_EQ(database, (std::map<std::string, std::vector<float>>{{"S1", {2, 3}}, {"S2", {5, 5}}}));
}

}  // namespace
}  // namespace VoxLattice
