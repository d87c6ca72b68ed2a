#pragma once
// k-means of embeddings on the unit sphere, used to force a speaker count into the bounds
// the caller asked for.
//
//   auto [labels, centroids] = KMeansClustering::clusterWithCentroids(embeddings, 3, 100, 42);
//
// Rows are scaled to unit length; the initial centroids are k rows picked by a seeded
// shuffle, so a given seed reproduces the result. Without a seed the generator is seeded
// from the kernel's random source.

#include <cstdint>
#include <optional>
#include <vector>

namespace VoxLattice {

class KMeansClustering {
 public:
  // A 64-bit linear congruential generator (Knuth's MMIX constants); its whole state is
  // one integer.
  class SeededRNG {
   public:
    explicit SeededRNG(std::uint64_t seed) : state_(seed) {}
    // The next state, which is also the draw.
    std::uint64_t next();
    // Uniform below bound (> 0), without modulo bias.
    std::uint64_t nextBelow(std::uint64_t bound);
    // Forward Fisher-Yates: position i swaps with i + a draw below n - i.
    template <typename T>
    void shuffle(std::vector<T>& values) {
      for (std::size_t i = 0; i + 1 < values.size(); ++i) {
        const std::size_t j = static_cast<std::size_t>(nextBelow(values.size() - i));
        std::swap(values[i], values[i + j]);
      }
    }

   private:
    std::uint64_t state_;
  };

  struct Result {
    std::vector<std::int64_t> clusters;          // one label per row
    std::vector<std::vector<double>> centroids;  // one row per cluster
  };

  // Rows must all have the length of the first. numClusters >= rows gives every row its
  // own cluster with the rows themselves (not normalised) as centroids.
  static Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, std::int64_t numClusters,
                                     std::int64_t maxIterations, std::optional<std::uint64_t> seed);

  // The steps of clusterWithCentroids.
  // Rows divided by their norm when it is above 1e-10.
  static std::vector<std::vector<double>> normalizeEmbeddings(const std::vector<std::vector<double>>& rows);
  // The rows at the first k indices of a shuffled 0 ... n-1.
  static std::vector<std::vector<double>> initializeCentroids(const std::vector<std::vector<double>>& rows,
                                                              std::int64_t k, SeededRNG& rng);
  // Nearest centroid by squared distance, the first on ties; a centroid of another length
  // counts as infinitely far.
  static std::vector<std::int64_t> assignToCentroids(const std::vector<std::vector<double>>& rows,
                                                     const std::vector<std::vector<double>>& centroids);
  // Means of the rows of each cluster; a cluster without rows takes a random row.
  static std::vector<std::vector<double>> updateCentroids(const std::vector<std::vector<double>>& rows,
                                                          const std::vector<std::int64_t>& assignments, std::int64_t k,
                                                          std::size_t dimension, SeededRNG& rng);
};

}  // namespace VoxLattice
