/*
 * Tests the centroid-linkage routine and the AHC steps. Cases cover a hand-worked three-point tree
 * with an inversion, the routine's status codes and which check wins when several fail, and exact
 * agreement with a brute-force closest-pair definition on random points. They also cover the
 * threshold-to-distance mapping, end-to-end clustering cases and the fallback when linkage fails.
 */
#include "speech/diarization-offline/AHCClustering.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "speech/diarization-offline/internal/CentroidLinkage.h"
#include "testing/OutputCapture.h"

namespace VoxLattice {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(CentroidLinkage, threePointsMakeAnInversion) {
  // Points (0,0), (1,0) and (0.5,0.9): the first two are closest at 1.0 and become node 3. Its
  // centroid (0.5,0) is 0.9 from point 2, so the second merge is lower than the first.
  const double points[] = {0.0, 0.0, 1.0, 0.0, 0.5, 0.9};
  std::vector<double> tree(8, -1.0);
  ASSERT_EQ(fastcluster_compute_centroid_linkage(points, 3, 2, tree.data(), tree.size()), 0);
  EXPECT_EQ(tree[0], 0.0);
  EXPECT_EQ(tree[1], 1.0);
  EXPECT_DOUBLE_EQ(tree[2], 1.0);
  EXPECT_EQ(tree[3], 2.0);
  EXPECT_EQ(tree[4], 2.0);
  EXPECT_EQ(tree[5], 3.0);
  EXPECT_DOUBLE_EQ(tree[6], 0.9);  // lower than the merge before it
  EXPECT_EQ(tree[7], 3.0);

  // The root's own height decides the top-down cut.
  EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(tree, 3, 0.95), (std::vector<std::int64_t>{0, 0, 0}));
  // At 0.85 both the root (0.9) and node 3 (1.0) are above the cut, so every point is alone.
  const auto split = AHCClustering::assignmentsFromDendrogram(tree, 3, 0.85);
  EXPECT_EQ(AHCClustering::remapClusterIds(split), (std::vector<std::int64_t>{0, 1, 2}));

  // A row naming a node that is not below it is no child: the cut cannot loop.
  const std::vector<double> malformed = {2.0, 1.0, 0.5, 2.0};
  // The row names node 2 as its own child, so that child is dropped. At either cut only leaf 1 is
  // reached and gets 0; leaf 0 gets 1 at the end.
  for (const double cut : {0.1, 1.0}) {
    EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(malformed, 2, cut), (std::vector<std::int64_t>{1, 0}));
  }
}

TEST(CentroidLinkage, statusCodesInTheirOrder) {
  const double points[] = {0.0, 1.0, 2.0, 3.0};
  const double withNan[] = {0.0, 1.0, kNan, 3.0};
  // Filled with -1 so that any write by a call is visible afterwards.
  double out[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  constexpr std::uint64_t kBig = std::uint64_t{1} << 31;
  struct Case {
    const char* name;
    const double* features;
    std::uint64_t n, d;
    double* output;
    std::uint64_t capacity;
    std::int32_t status;
  };
  // Several cases break two rules at once, so the expected status shows which check wins. Null
  // pointers come before n = 0, n = 0 before d = 0, and the 2^31 size limit before the output
  // capacity.
  const Case cases[] = {
      {"null features", nullptr, 2, 2, out, 4, 1},
      {"null output before n = 0", points, 0, 2, nullptr, 4, 1},
      {"n = 0 before d = 0", points, 0, 0, out, 0, 0},
      {"d = 0", points, 2, 0, out, 4, 1},
      {"n at 2^31 before the capacity", points, kBig, 2, out, 0, 2},
      {"d at 2^31", points, 2, kBig, out, 4, 2},
      {"capacity below 4n - 4", points, 2, 2, out, 3, 3},
      {"n = 1 needs no output", points, 1, 2, out, 0, 0},
      {"not-a-number distance", withNan, 2, 2, out, 4, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fastcluster_compute_centroid_linkage(c.features, c.n, c.d, c.output, c.capacity), c.status);
  }
  for (const double v : out) EXPECT_EQ(v, -1.0);  // no failing or trivial call wrote anything
}

// The plain definition: always merge the globally closest pair of current clusters.
std::vector<double> naiveCentroidLinkage(const std::vector<double>& points, std::size_t n, std::size_t d) {
  // Node id to centroid and member count. The ordered map scans pairs in id order, so a tie keeps
  // the first pair found.
  std::map<std::size_t, std::pair<std::vector<double>, int>> clusters;
  for (std::size_t i = 0; i < n; ++i) {
    clusters[i] = {std::vector<double>(points.begin() + static_cast<std::ptrdiff_t>(i * d),
                                       points.begin() + static_cast<std::ptrdiff_t>((i + 1) * d)),
                   1};
  }
  const auto distance = [d](const std::vector<double>& a, const std::vector<double>& b) {
    double sum = 0.0;
    // EXPECT_EQ below compares the trees exactly, so this arithmetic, fma included, must round the
    // same way the routine does.
    for (std::size_t k = 0; k < d; ++k) sum = std::fma(a[k] - b[k], a[k] - b[k], sum);
    return sum;
  };
  std::vector<double> tree;
  // Each of the n - 1 merges creates node id made, the next after the leaves and earlier merges.
  for (std::size_t made = n; made < 2 * n - 1; ++made) {
    double best = std::numeric_limits<double>::infinity();
    std::size_t x = 0, y = 0;
    for (auto i = clusters.begin(); i != clusters.end(); ++i) {
      for (auto j = std::next(i); j != clusters.end(); ++j) {
        const double dist = distance(i->second.first, j->second.first);
        if (dist < best) {
          best = dist;
          x = i->first;
          y = j->first;
        }
      }
    }
    // The merged centroid starts from the later node (the one whose nearest was the other).
    const auto& [a, sizeA] = clusters[y];
    const auto& [b, sizeB] = clusters[x];
    std::vector<double> centroid(d);
    // The size-weighted mean of the two centroids.
    for (std::size_t k = 0; k < d; ++k) centroid[k] = std::fma(a[k], sizeA, b[k] * sizeB) / (sizeA + sizeB);
    // The pair was chosen on squared distance, so the recorded height is its square root; the
    // fourth value is the merged size.
    tree.insert(tree.end(), {double(x), double(y), std::sqrt(best), double(sizeA + sizeB)});
    clusters[made] = {centroid, sizeA + sizeB};
    clusters.erase(x);
    clusters.erase(y);
  }
  return tree;
}

TEST(CentroidLinkage, matchesTheClosestPairDefinitionOnRandomPoints) {
  // Enough points for stale candidates, heap removals of both kinds and inversions.
  for (const std::size_t n : {2u, 9u, 60u}) {
    SCOPED_TRACE(n);
    constexpr std::size_t kDim = 5;
    // Seeded by n, so every run sees the same points.
    std::mt19937_64 engine(n);
    std::normal_distribution<double> normal;
    std::vector<double> points(n * kDim);
    for (double& v : points) v = normal(engine);
    std::vector<double> tree(4 * (n - 1));
    ASSERT_EQ(fastcluster_compute_centroid_linkage(points.data(), n, kDim, tree.data(), tree.size()), 0);
    EXPECT_EQ(tree, naiveCentroidLinkage(points, n, kDim));
  }
}

TEST(AHCClustering, thresholdBecomesTheDistanceOfTwoUnitVectors) {
  const AHCClustering ahc;
  struct Case {
    double threshold, distance;
  };
  // For example, 0.6 gives sqrt(2 - 1.2) = sqrt(0.8). 1.2 clamps to 1 and gives 0, and -3 clamps
  // to -1 and gives 2.
  const Case cases[] = {{0.6, std::sqrt(0.8)}, {0.0, std::sqrt(2.0)}, {1.0, 0.0},      {1.2, 0.0},
                        {-1.0, 2.0},           {-3.0, 2.0},           {kNan, INFINITY}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    EXPECT_DOUBLE_EQ(ahc.convertThresholdToDistance(c.threshold), c.distance);
  }
}

TEST(AHCClustering, clustersUnitDirections) {
  using Rows = std::vector<std::vector<double>>;
  using Labels = std::vector<std::int64_t>;
  struct Case {
    const char* name;
    Rows rows;
    double threshold;
    Labels labels;
  };
  // In "cosine above 1", (1,0) and (3,0) normalise to the same vector at distance 0 and merge at
  // cut 0, while (1,0.01) sits slightly apart. In "zero rows stay zero", the two zero rows are at
  // distance 0, but (1,0) is 1 away, above sqrt(0.8).
  const Case cases[] = {
      {"none", {}, 0.6, {}},
      {"one", {{1, 2}}, 0.6, {0}},
      {"empty rows", {{}, {}}, 0.6, {0, 0}},
      {"identical, any threshold", {{1, 1}, {1, 1}}, 1.0, {0, 0}},
      {"orthogonal at 0.6", {{1, 0}, {0, 1}}, 0.6, {0, 1}},
      {"orthogonal at 0: height equal to the cut merges", {{1, 0}, {0, 1}}, 0.0, {0, 0}},
      {"magnitude does not count", {{1, 2, 3}, {2, 4, 6}}, 0.6, {0, 0}},
      {"labels by first appearance", {{1, 0}, {0, 1}, {1, 0.1}}, 0.6, {0, 1, 0}},
      {"cosine above 1 cuts at 0", {{1, 0}, {3, 0}, {1, 0.01}}, 1.2, {0, 0, 1}},
      {"not-a-number threshold: one cluster", {{1, 0}, {0, 1}, {-1, 0}}, kNan, {0, 0, 0}},
      {"zero rows stay zero", {{0, 0}, {0, 0}, {1, 0}}, 0.6, {0, 0, 1}},
  };
  const AHCClustering ahc;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ahc.cluster(c.rows, c.threshold), c.labels);
  }
}

TEST(AHCClustering, linkageFailureGivesEveryEmbeddingItsOwnCluster) {
  // Standard error is captured so the logged linkage failure can be checked.
  voxl::testing::OutputCapture capture(STDERR_FILENO);
  // The not-a-number in the second row makes the linkage return status 5, so each row keeps its
  // own label.
  EXPECT_EQ(AHCClustering().cluster({{1, 0}, {kNan, 1}, {1, 0}}, 0.6), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_NE(capture.text().find("[ERROR] [VoxLattice.OfflineAHC] fastcluster failed with status 5\n"),
            std::string::npos);
}

}  // namespace
}  // namespace VoxLattice
