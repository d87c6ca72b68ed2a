// The clustering stages end to end, without models: warm start, speaker-count bounds,
// VBx, centroids and assignment, reconstruction, over a synthetic recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "speech/diarization-offline/AHCClustering.h"
#include "speech/diarization-offline/OfflineClusterAssignment.h"
#include "speech/diarization-offline/OfflineReconstruction.h"
#include "speech/diarization-offline/VBxClustering.h"
#include "testing/OfflineDiarizationScene.h"

namespace VoxLattice {
namespace {

using voxl::testing::SceneTurn;

// What the pipeline does between extraction and its result.
std::vector<TimedSpeakerSegment> diarize(const voxl::testing::OfflineDiarizationScene& scene,
                                         const OfflineDiarizerConfig& config) {
  using Assign = OfflineClusterAssignment;
  std::vector<std::vector<double>> features;
  std::vector<std::vector<double>> rho;
  for (const TimedEmbedding& e : scene.embeddings) {
    features.emplace_back(e.embedding256.begin(), e.embedding256.end());
    rho.push_back(e.rho128);
  }
  const std::vector<std::size_t> training = Assign::selectTrainingEmbeddings(scene.embeddings);
  std::vector<std::vector<double>> trainingFeatures;
  std::vector<std::vector<double>> trainingRho;
  for (const std::size_t i : training) {
    trainingFeatures.push_back(features[i]);
    trainingRho.push_back(rho[i]);
  }
  const std::vector<std::int64_t> initial = AHCClustering().cluster(trainingFeatures, config.clustering.threshold);
  std::optional<SpeakerCountConstraints> constraints;
  const auto& c = config.clustering;
  if (c.numSpeakers || c.minSpeakers || c.maxSpeakers) {
    constraints = SpeakerCountConstraints::resolve(static_cast<std::int64_t>(training.size()), c.numSpeakers,
                                                   c.minSpeakers, c.maxSpeakers);
  }
  VBxClustering vbx(config, scene.psi);
  vbx.setKMeansSeed(1);  // k-means re-clustering is reproducible from its seed
  const VBxOutput out = vbx.refineWithConstraints(trainingRho, trainingFeatures, initial, constraints);
  std::vector<std::vector<double>> centroids = Assign::computeCentroids(trainingFeatures, out, initial);
  if (centroids.empty()) centroids = Assign::computeFallbackCentroids(features);
  const std::vector<std::int64_t> ids = Assign::assignEmbeddings(features, centroids);
  const auto table = Assign::buildChunkAssignments(scene.segmentation, scene.embeddings, ids,
                                                   static_cast<std::int64_t>(centroids.size()));
  return OfflineReconstruction(config).buildSegments(scene.segmentation, table, centroids);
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
