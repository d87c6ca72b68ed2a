#pragma once
// The warm start of the speaker clustering: agglomerative clustering with centroid
// linkage of unit-length embeddings, cut where the merge distance exceeds the distance
// of two unit vectors at the given cosine similarity.
//
//   AHCClustering ahc;
//   auto labels = ahc.cluster(embeddings, 0.6);  // one label per row, 0, 1, ... by first appearance
//
// A linkage failure (a not-a-number in the embeddings, say) is logged and gives every
// embedding its own cluster.

#include <cstdint>
#include <span>
#include <vector>

#include "speech/foundation/AppLogger.h"

namespace VoxLattice {

class AHCClustering {
 public:
  AHCClustering() = default;
  explicit AHCClustering(AppLogger logger) : logger_(std::move(logger)) {}

  // Rows must all have the length of the first.
  std::vector<std::int64_t> cluster(const std::vector<std::vector<double>>& embeddingFeatures, double threshold) const;

  // The steps of cluster().
  // Rows scaled to unit length into one row-major n x dimension matrix; zero rows stay zero.
  static std::vector<double> normalizeFeatures(const std::vector<std::vector<double>>& rows, std::size_t dimension);
  // sqrt(2 - 2 * clamp(t, -1, 1)); not-a-number gives infinity.
  double convertThresholdToDistance(double threshold) const;
  // The top-down cut: each highest subtree whose own height is at most the threshold is
  // one cluster; labels in order of discovery.
  static std::vector<std::int64_t> assignmentsFromDendrogram(std::span<const double> dendrogram, std::int64_t count,
                                                             double distanceThreshold);
  // Labels renumbered 0, 1, ... in order of first appearance.
  static std::vector<std::int64_t> remapClusterIds(const std::vector<std::int64_t>& labels);

 private:
  AppLogger logger_{"OfflineAHC"};
};

}  // namespace VoxLattice
