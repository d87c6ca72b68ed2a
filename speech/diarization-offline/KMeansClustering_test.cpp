/*
 * Tests the seeded generator's exact draws, the degenerate requests of clusterWithCentroids,
 * reproducible direction-only grouping on synthetic data, zero and negative iteration limits, and
 * the empty-cluster and mismatched-length rules of the step functions. The exact draws pin next,
 * nextBelow and shuffle, and every seeded clustering result compared below depends on those draws.
 */
#include "speech/diarization-offline/KMeansClustering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace VoxLattice {
namespace {

using RNG = KMeansClustering::SeededRNG;
using Rows = std::vector<std::vector<double>>;
using Labels = std::vector<std::int64_t>;

TEST(KMeansSeededRNG, drawsBoundedDrawsAndShuffle) {
  RNG rng(0);
  // From seed 0 the first state is the additive constant alone, because the multiplied term is
  // zero.
  EXPECT_EQ(rng.next(), 1442695040888963407ULL);
  EXPECT_EQ(rng.next(), 1876011003808476466ULL);

  RNG small(0);
  std::vector<std::uint64_t> draws;
  for (int i = 0; i < 6; ++i) draws.push_back(small.nextBelow(10));
  // Six fixed draws below 10 from seed 0, so any change to the bounded reduction shows up here
  // first.
  EXPECT_EQ(draws, (std::vector<std::uint64_t>{0, 1, 6, 4, 3, 5}));

  // A bound just above 2^63 rejects low products: seed 1 draws twice more before it
  // answers, and the generator goes on from there.
  RNG large(1);
  EXPECT_EQ(large.nextBelow((std::uint64_t{1} << 63) + 1), 5980059904114414855ULL);
  EXPECT_EQ(large.next(), 7062582979898595269ULL);

  RNG shuffler(0);
  std::vector<int> values{0, 1, 2, 3, 4, 5};
  shuffler.shuffle(values);
  // Six values take five swaps: the loop stops at i + 1 == size, so the last position is never
  // drawn for.
  EXPECT_EQ(values, (std::vector<int>{0, 1, 4, 2, 3, 5}));
}

TEST(KMeansClustering, degenerateRequests) {
  const Rows rows = {{1, 0}, {0, 2}, {3, 3}};
  struct Case {
    const char* name;
    Rows rows;
    std::int64_t k;
    Labels labels;
    Rows centroids;
  };
  // Empty rows with k = 1 still label every row 0 but give no centroids, and k = 0 labels every
  // row 0 with no centroids at all.
  const Case cases[] = {
      {"no rows", {}, 2, {}, {}},
      {"empty rows", {{}, {}}, 1, {0, 0}, {}},
      {"no clusters", rows, 0, {0, 0, 0}, {}},
      {"more clusters than rows: the rows themselves", rows, 5, {0, 1, 2}, rows},
      {"as many clusters as rows", rows, 3, {0, 1, 2}, rows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = KMeansClustering::clusterWithCentroids(c.rows, c.k, 100, 1);
    EXPECT_EQ(result.clusters, c.labels);
    EXPECT_EQ(result.centroids, c.centroids);
  }
}

// Twenty rows alternating between the x and z axes, with noise of standard deviation 0.05 relative
// to each row's magnitude of 1 to 20; engine seed 3 keeps the data fixed.
Rows twoGroups() {
  std::mt19937_64 engine(3);
  std::normal_distribution<double> noise(0.0, 0.05);
  Rows rows;
  for (int i = 0; i < 20; ++i) {
    // Alternating, with different magnitudes: only the direction counts.
    const double scale = 1.0 + i;
    if (i % 2 == 0) {
      rows.push_back({scale * (1 + noise(engine)), scale * noise(engine), scale * noise(engine)});
    } else {
      rows.push_back({scale * noise(engine), scale * noise(engine), scale * (1 + noise(engine))});
    }
  }
  return rows;
}

TEST(KMeansClustering, seededRunsSeparateDirectionsReproducibly) {
  const Rows rows = twoGroups();
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    const auto first = KMeansClustering::clusterWithCentroids(rows, 2, 100, seed);
    const auto again = KMeansClustering::clusterWithCentroids(rows, 2, 100, seed);
    EXPECT_EQ(first.clusters, again.clusters);
    EXPECT_EQ(first.centroids, again.centroids);
    ASSERT_EQ(first.clusters.size(), rows.size());
    // Every row shares the label of the first row of its parity, so even rows and odd rows form
    // the two clusters whichever id each one gets.
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(first.clusters[i], first.clusters[i % 2]);
    EXPECT_NE(first.clusters[0], first.clusters[1]);
    // Centroids are means of unit rows, not renormalised.
    ASSERT_EQ(first.centroids.size(), 2u);
    const auto& c = first.centroids[static_cast<std::size_t>(first.clusters[0])];
    EXPECT_NEAR(c[0], 1.0, 0.01);
    // Spread unit vectors average to less than unit length, so a norm below 1 shows the centroid
    // was not scaled back to the sphere.
    EXPECT_LT(std::hypot(c[0], c[1], c[2]), 1.0);
  }
  // Unseeded runs draw their own seed and still find the two groups.
  const auto unseeded = KMeansClustering::clusterWithCentroids(rows, 2, 100, std::nullopt);
  // Only the split is checked, because an unseeded run's ids and centroids can differ from one run
  // to the next.
  EXPECT_NE(unseeded.clusters[0], unseeded.clusters[1]);
}

TEST(KMeansClustering, noIterationsKeepTheShuffledStart) {
  const Rows rows = twoGroups();
  RNG rng(4);
  // Seed 4 is used here for normalisation then initialisation, the same way clusterWithCentroids
  // uses it, so this is the start that a run with no iterations returns.
  const Rows start = KMeansClustering::initializeCentroids(KMeansClustering::normalizeEmbeddings(rows), 2, rng);
  for (const std::int64_t limit : {0, -1}) {  // a negative limit must not run forever
    SCOPED_TRACE(limit);
    const auto result = KMeansClustering::clusterWithCentroids(rows, 2, limit, 4);
    // Every label stays 0, so no assignment step runs when the limit is 0 or below.
    EXPECT_EQ(result.clusters, Labels(rows.size(), 0));
    EXPECT_EQ(result.centroids, start);
  }
}

TEST(KMeansClustering, emptyClusterTakesARandomRow) {
  const Rows rows = {{1, 0}, {0.9, 0.1}, {1, 0.05}};
  RNG rng(0);
  const Rows centroids = KMeansClustering::updateCentroids(rows, {0, 0, 0}, 2, 2, rng);
  ASSERT_EQ(centroids.size(), 2u);
  // All three rows are in cluster 0, so its first coordinate is their mean, 2.9 / 3, and cluster 1
  // is left empty.
  EXPECT_NEAR(centroids[0][0], (1 + 0.9 + 1) / 3.0, 1e-12);
  EXPECT_EQ(centroids[1], rows[0]);  // seed 0's first draw below 3 is 0
  // A centroid of another length is infinitely far; ties keep the first.
  EXPECT_EQ(KMeansClustering::assignToCentroids({{1, 0}}, {{1, 0, 0}, {0, 1}, {0, -1}}), (Labels{1}));
}

}  // namespace
}  // namespace VoxLattice
