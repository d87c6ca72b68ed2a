#pragma once
// Between clustering and reconstruction: which embeddings take part in clustering, one
// centroid per final cluster, the cluster of every embedding, and the cluster of every
// window's local speakers. Pure functions; nothing is logged or thrown.
//
//   auto training = OfflineClusterAssignment::selectTrainingEmbeddings(embeddings);
//   auto centroids = OfflineClusterAssignment::computeCentroids(trainingFeatures, vbxOutput, warmStart);
//   auto ids = OfflineClusterAssignment::assignEmbeddings(features, centroids);
//   auto table = OfflineClusterAssignment::buildChunkAssignments(segmentation, embeddings, ids, centroids.size());
//
// A cluster id is the position of its centroid in the list; kNoCluster marks an embedding
// or a local speaker without one.

#include <cstdint>
#include <vector>

#include "speech/diarization-offline/SegmentationOutput.h"
#include "speech/diarization-offline/TimedEmbedding.h"
#include "speech/diarization-offline/VBxOutput.h"

namespace VoxLattice {

struct OfflineClusterAssignment {
  static constexpr std::int64_t kNoCluster = -2;

  // Indices, ascending, of the embeddings whose 256 values are all finite; none when no
  // embedding is.
  static std::vector<std::size_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings);

  // The k-means centroids when re-clustering forced the count; else the responsibility-
  // weighted means of the speakers with weight left, in ascending speaker order; else the
  // means of the initial labels.
  static std::vector<std::vector<double>> computeCentroids(const std::vector<std::vector<double>>& trainingEmbeddings,
                                                           const VBxOutput& vbxOutput,
                                                           const std::vector<std::int64_t>& initialClusters);
  // The mean of each distinct label, in ascending label order; none when the label count
  // differs from the feature count.
  static std::vector<std::vector<double>> computeCentroidsFromClusters(
      const std::vector<std::vector<double>>& embeddings, const std::vector<std::int64_t>& clusters);
  // The mean of all features, or nothing for none.
  static std::vector<std::vector<double>> computeFallbackCentroids(const std::vector<std::vector<double>>& features);

  // Per feature, the centroid of highest cosine similarity (the lower id on ties); 0 for
  // every feature when there are no centroids; kNoCluster for a feature holding a value
  // that is not finite.
  static std::vector<std::int64_t> assignEmbeddings(const std::vector<std::vector<double>>& embeddingFeatures,
                                                    const std::vector<std::vector<double>>& centroids);

  // numChunks rows of numSpeakers entries: the cluster of each window's local speakers,
  // kNoCluster where no embedding (or an out-of-range one) names it. The later embedding wins.
  static std::vector<std::vector<std::int64_t>> buildChunkAssignments(
      const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& timedEmbeddings,
      const std::vector<std::int64_t>& assignments, std::int64_t clusterCount);
};

}  // namespace VoxLattice
