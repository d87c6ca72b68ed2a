// The clustering stages end to end, without models: warm start, speaker-count bounds,
// VBx, centroids and assignment, reconstruction, over a synthetic recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "speech/diarization-offline/OfflineClusteringStage.h"
#include "speech/diarization-offline/OfflineReconstruction.h"
#include "testing/OfflineDiarizationScene.h"

namespace VoxLattice {
namespace {

using voxl::testing::SceneTurn;

// What the pipeline does between extraction and its result; k-means re-clustering is
// reproducible from its seed.
std::vector<TimedSpeakerSegment> diarize(const voxl::testing::OfflineDiarizationScene& scene,
                                         const OfflineDiarizerConfig& config) {
  const auto clusters = OfflineClusteringStage::run(scene.segmentation, scene.embeddings, scene.psi, config, 1);
  return OfflineReconstruction(config).buildSegments(scene.segmentation, clusters.chunkAssignments, clusters.centroids);
}

std::set<std::string> speakerIds(const std::vector<TimedSpeakerSegment>& segments) {
  std::set<std::string> ids;
  for (const auto& s : segments) ids.insert(s.speakerId);
  return ids;
}

TEST(OfflineClustering, threeSpeakersGiveTheirTurnsWithinOneFrame) {
  const std::vector<SceneTurn> turns = {
      {0, 0.0, 12.0}, {1, 12.0, 27.0}, {2, 27.0, 41.0}, {0, 41.0, 50.0}, {1, 50.0, 60.0}};
  const auto scene = voxl::testing::makeOfflineDiarizationScene(turns, 60.0);
  const auto segments = diarize(scene, OfflineDiarizerConfig());

  ASSERT_EQ(segments.size(), turns.size());
  const double frame = scene.segmentation.frameDuration;
  std::map<int, std::string> names;  // true speaker -> speaker id found
  for (std::size_t i = 0; i < turns.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(segments[i].startTimeSeconds, turns[i].start, frame);
    EXPECT_NEAR(segments[i].endTimeSeconds, turns[i].end, frame);
    const auto [it, inserted] = names.emplace(turns[i].speaker, segments[i].speakerId);
    EXPECT_EQ(it->second, segments[i].speakerId);  // one id per speaker throughout
  }
  EXPECT_EQ(speakerIds(segments).size(), 3u);
}

TEST(OfflineClustering, anExactSpeakerCountIsHonoured) {
  // Four speakers, the last a near twin of the third: left alone, the clustering hears three.
  const std::vector<SceneTurn> turns = {{0, 0.0, 12.0},  {1, 12.0, 24.0}, {2, 24.0, 36.0}, {3, 36.0, 48.0},
                                        {0, 48.0, 60.0}, {1, 60.0, 72.0}, {2, 72.0, 84.0}, {3, 84.0, 96.0}};
  const auto scene = voxl::testing::makeOfflineDiarizationScene(turns, 96.0, {.twinDistance = 0.5});
  EXPECT_EQ(speakerIds(diarize(scene, OfflineDiarizerConfig())).size(), 3u);
  for (const std::int64_t count : {2, 4}) {
    SCOPED_TRACE(count);
    const auto segments = diarize(scene, OfflineDiarizerConfig().withSpeakers(count));
    EXPECT_EQ(speakerIds(segments).size(), static_cast<std::size_t>(count));
  }
}

}  // namespace
}  // namespace VoxLattice
