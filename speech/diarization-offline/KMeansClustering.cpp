/*
 * K-means over unit-length embeddings. Centroids start as k distinct rows taken in the order of
 * rng.shuffle. Assigning rows to the nearest centroid and recomputing centroids as means then
 * alternate until the labels stop changing or the iteration limit is reached. The shuffle and the
 * reseeding of empty clusters both draw from one SeededRNG, so a given seed reproduces the result;
 * without one the seed comes from the kernel. The final labels are returned with their centroids.
 */
#include "speech/diarization-offline/KMeansClustering.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "speech/foundation/AppLogger.h"

namespace VoxLattice {

namespace {

const AppLogger& logger() {
  static const AppLogger instance{"KMeansClustering"};
  return instance;
}

// Eight bytes of the kernel's random source; a random_device draw only where it cannot answer.
std::uint64_t secureSeed() {
  std::uint64_t seed = 0;
  ssize_t got;
  do {
    got = getrandom(&seed, sizeof seed, 0);
  } while (got < 0 && errno == EINTR);
  // An error or short read falls back to two random_device draws, the first shifted up 32 bits.
  if (got != static_cast<ssize_t>(sizeof seed)) {
    std::random_device device;
    seed = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }
  return seed;
}

// Holds the full 128-bit product that nextBelow needs.
__extension__ typedef unsigned __int128 Product;

}  // namespace

std::uint64_t KMeansClustering::SeededRNG::next() {
  // A linear congruential step; unsigned arithmetic wraps modulo 2^64, and the whole state is the
  // output.
  state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
  return state_;
}

std::uint64_t KMeansClustering::SeededRNG::nextBelow(std::uint64_t bound) {
  // The high 64 bits of next() * bound always lie in [0, bound).
  Product product = static_cast<Product>(next()) * bound;
  auto low = static_cast<std::uint64_t>(product);
  // Only a low half below bound can fall among the biased draws, so the modulo is usually skipped.
  // A bound of 0 never enters this branch and gives 0.
  if (low < bound) {
    // Draws whose low half is below this are redrawn to keep the result unbiased. For example,
    // with bound 3 the threshold is 2^64 mod 3 = 1, so only a low half of 0 is redrawn.
    const std::uint64_t threshold = (0 - bound) % bound;  // (2^64 - bound) mod bound
    while (low < threshold) {
      product = static_cast<Product>(next()) * bound;
      low = static_cast<std::uint64_t>(product);
    }
  }
  return static_cast<std::uint64_t>(product >> 64);
}

KMeansClustering::Result KMeansClustering::clusterWithCentroids(const std::vector<std::vector<double>>& embeddings,
                                                                std::int64_t numClusters, std::int64_t maxIterations,
                                                                std::optional<std::uint64_t> seed) {
  const std::size_t n = embeddings.size();
  if (n == 0) return {};
  const std::size_t d = embeddings.front().size();
  // With no dimensions or no clusters requested, every row gets label 0 and there are no
  // centroids.
  if (d == 0 || numClusters <= 0) return {std::vector<std::int64_t>(n, 0), {}};
  if (static_cast<std::uint64_t>(numClusters) >= n) {
    // With at least as many clusters as rows, each row is its own cluster, and the centroids are
    // the input rows without normalisation.
    Result identity{std::vector<std::int64_t>(n), embeddings};
    for (std::size_t i = 0; i < n; ++i) identity.clusters[i] = static_cast<std::int64_t>(i);
    return identity;
  }

  SeededRNG rng(seed ? *seed : secureSeed());
  const std::vector<std::vector<double>> rows = normalizeEmbeddings(embeddings);
  std::vector<std::vector<double>> centroids = initializeCentroids(rows, numClusters, rng);
  // previous starts as all zeros, so a first assignment that puts every row in cluster 0 counts as
  // converged at once.
  std::vector<std::int64_t> previous(n, 0);
  // A negative limit is treated as 0: the loop below must end.
  if (maxIterations <= 0) return {previous, centroids};
  for (std::int64_t t = 0;;) {
    std::vector<std::int64_t> labels = assignToCentroids(rows, centroids);
    if (labels == previous) return {std::move(labels), std::move(centroids)};
    centroids = updateCentroids(rows, labels, numClusters, d, rng);
    // Logs on every iteration after the 81st.
    if (t > 80) logger().warning("K-Means slow convergence at iteration " + std::to_string(t + 1));
    ++t;
    // maxIterations counts centroid updates. The labels returned here are the ones the last update
    // was computed from.
    if (t == maxIterations) return {std::move(labels), std::move(centroids)};
    previous = std::move(labels);
  }
}

std::vector<std::vector<double>> KMeansClustering::normalizeEmbeddings(const std::vector<std::vector<double>>& rows) {
  std::vector<std::vector<double>> result = rows;
  for (std::vector<double>& row : result) {
    double sum = 0.0;
    for (const double v : row) sum += v * v;
    const double norm = std::sqrt(sum);
    // Rows with a norm of 1e-10 or less are left as they are.
    if (norm > 1e-10) {
      for (double& v : row) v /= norm;
    }
  }
  return result;
}

std::vector<std::vector<double>> KMeansClustering::initializeCentroids(const std::vector<std::vector<double>>& rows,
                                                                       std::int64_t k, SeededRNG& rng) {
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  rng.shuffle(order);
  // At most one centroid per row, and none for a negative k.
  const std::size_t count = std::min(order.size(), static_cast<std::size_t>(std::max<std::int64_t>(k, 0)));
  std::vector<std::vector<double>> centroids;
  centroids.reserve(count);
  for (std::size_t i = 0; i < count; ++i) centroids.push_back(rows[order[i]]);
  return centroids;
}

std::vector<std::int64_t> KMeansClustering::assignToCentroids(const std::vector<std::vector<double>>& rows,
                                                              const std::vector<std::vector<double>>& centroids) {
  std::vector<std::int64_t> labels(rows.size(), 0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::vector<double>& row = rows[i];
    double best = std::numeric_limits<double>::max();
    for (std::size_t c = 0; c < centroids.size(); ++c) {
      double distance = std::numeric_limits<double>::max();
      // A centroid of another length keeps the maximal distance.
      if (centroids[c].size() == row.size()) {
        distance = 0.0;
        for (std::size_t k = 0; k < row.size(); ++k) {
          const double diff = row[k] - centroids[c][k];
          distance += diff * diff;
        }
      }
      // The first centroid is taken without comparison, so a row with no comparable centroid, or
      // with not-a-number distances, goes to cluster 0; ties keep the lowest index.
      if (c == 0 || distance < best) {
        best = distance;
        labels[i] = static_cast<std::int64_t>(c);
      }
    }
  }
  return labels;
}

std::vector<std::vector<double>> KMeansClustering::updateCentroids(const std::vector<std::vector<double>>& rows,
                                                                   const std::vector<std::int64_t>& assignments,
                                                                   std::int64_t k, std::size_t dimension,
                                                                   SeededRNG& rng) {
  const std::size_t clusters = static_cast<std::size_t>(std::max<std::int64_t>(k, 0));
  std::vector<std::vector<double>> sums(clusters, std::vector<double>(dimension, 0.0));
  std::vector<std::size_t> counts(clusters, 0);
  for (std::size_t i = 0; i < rows.size() && i < assignments.size(); ++i) {
    const std::int64_t label = assignments[i];
    // Labels outside [0, k) are skipped and add to no cluster.
    if (label < 0 || static_cast<std::size_t>(label) >= clusters) continue;
    std::vector<double>& sum = sums[static_cast<std::size_t>(label)];
    const std::size_t length = std::min(dimension, rows[i].size());
    for (std::size_t j = 0; j < length; ++j) sum[j] += rows[i][j];
    ++counts[static_cast<std::size_t>(label)];
  }
  for (std::size_t c = 0; c < clusters; ++c) {
    if (counts[c] == 0) {
      // An empty cluster is reseeded with a random row. The draw comes from the same generator, so
      // a fixed seed still reproduces the result.
      if (!rows.empty()) sums[c] = rows[static_cast<std::size_t>(rng.nextBelow(rows.size()))];
      continue;
    }
    const double count = static_cast<double>(counts[c]);
    for (double& v : sums[c]) v /= count;
  }
  return sums;
}

}  // namespace VoxLattice
