/*
 * Runs whole-file clustering from extracted embeddings to a per-window speaker table. It widens
 * every embedding, clusters only the finite ones with a centroid-linkage warm start refined by VBx
 * under any configured speaker-count bounds, and builds centroids from that result. It then
 * assigns every embedding, including those left out of training, and fills the chunk table with
 * the same centroid count so that ids stay in range.
 */
#include "speech/diarization-offline/OfflineClusteringStage.h"

#include <string>

#include "speech/diarization-offline/AHCClustering.h"
#include "speech/diarization-offline/OfflineClusterAssignment.h"
#include "speech/diarization-offline/OfflineDiarizationError.h"
#include "speech/diarization-offline/SpeakerCountConstraints.h"
#include "speech/diarization-offline/VBxClustering.h"

namespace VoxLattice {

OfflineClusteringStage::Result OfflineClusteringStage::run(const SegmentationOutput& segmentation,
                                                           const std::vector<TimedEmbedding>& embeddings,
                                                           const std::vector<double>& phi,
                                                           const OfflineDiarizerConfig& config,
                                                           std::optional<std::uint64_t> kMeansSeed) {
  using Assign = OfflineClusterAssignment;
  std::vector<std::vector<double>> features;
  std::vector<std::vector<double>> rho;
  features.reserve(embeddings.size());
  rho.reserve(embeddings.size());
  for (const TimedEmbedding& e : embeddings) {
    // Every embedding, finite or not, is widened to double, and its rho128 is carried alongside
    // for VBx.
    features.emplace_back(e.embedding256.begin(), e.embedding256.end());
    rho.push_back(e.rho128);
  }
  const std::vector<std::size_t> training = Assign::selectTrainingEmbeddings(embeddings);
  // With no finite embedding there is nothing to cluster, so the stage stops here with an error.
  if (training.empty()) {
    throw OfflineDiarizationError::processingFailed("no embedding has finite values (" +
                                                    std::to_string(embeddings.size()) + " extracted)");
  }
  std::vector<std::vector<double>> trainingFeatures;
  std::vector<std::vector<double>> trainingRho;
  for (const std::size_t i : training) {
    trainingFeatures.push_back(features[i]);
    trainingRho.push_back(rho[i]);
  }

  // A single training embedding has nothing to link with, so it gets label 0 on its own.
  const std::vector<std::int64_t> initial = training.size() >= 2
                                                ? AHCClustering().cluster(trainingFeatures, config.clustering.threshold)
                                                : std::vector<std::int64_t>{0};
  std::optional<SpeakerCountConstraints> constraints;
  const auto& wanted = config.clustering;
  // Bounds are resolved only when one is configured, and are checked against the number of
  // training embeddings.
  if (wanted.numSpeakers || wanted.minSpeakers || wanted.maxSpeakers) {
    constraints = SpeakerCountConstraints::resolve(static_cast<std::int64_t>(training.size()), wanted.numSpeakers,
                                                   wanted.minSpeakers, wanted.maxSpeakers);
  }
  VBxClustering vbx(config, phi);
  // The seed only affects k-means re-clustering; without a seed, repeated runs can differ when the
  // count is forced.
  vbx.setKMeansSeed(kMeansSeed);
  const VBxOutput refined = vbx.refineWithConstraints(trainingRho, trainingFeatures, initial, constraints);

  Result result;
  result.trainingCount = training.size();
  // Centroids come from the training subset and the same warm-start labels given to VBx.
  result.centroids = Assign::computeCentroids(trainingFeatures, refined, initial);
  // When no source yields a centroid, the mean of all features gives a single cluster.
  if (result.centroids.empty()) result.centroids = Assign::computeFallbackCentroids(features);
  // Excluded embeddings are assigned too; any with a non-finite value end up as kNoCluster.
  result.assignments = Assign::assignEmbeddings(features, result.centroids);
  result.chunkAssignments = Assign::buildChunkAssignments(segmentation, embeddings, result.assignments,
                                                          static_cast<std::int64_t>(result.centroids.size()));
  return result;
}

}  // namespace VoxLattice
