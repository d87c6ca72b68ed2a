#pragma once
// The result of the variational clustering (VBxClustering), read when centroids are built.

#include <cstdint>
#include <optional>
#include <vector>

namespace VoxLattice {

struct VBxOutput {
  std::vector<std::vector<double>> gamma;               // per clustered embedding, each speaker's responsibility
  std::vector<double> pi;                               // per speaker, the prior weight
  std::vector<std::vector<std::int64_t>> hardClusters;  // one list: the cluster of every clustered embedding
  std::vector<std::vector<double>> centroids;           // cluster centres when k-means re-clustered; else empty
  std::int64_t numClusters = 0;                         // speakers the result is expressed in
  std::vector<double> elbos;                            // the evidence lower bound after each iteration run
  bool wasAdjusted = false;                             // the count was forced into bounds by re-clustering
  std::optional<std::int64_t> originalClusterCount;     // the count before that
};

}  // namespace VoxLattice
