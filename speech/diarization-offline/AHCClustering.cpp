/*
 * Clusters embeddings by scaling them to unit length, building a centroid-linkage dendrogram with
 * fastcluster_compute_centroid_linkage, turning the cosine threshold into a Euclidean distance and
 * cutting the tree top-down at it. The cut's labels are then renumbered by first appearance. Each
 * dendrogram row holds four values: left child, right child, merge height and size. Node ids below
 * n are embeddings, and merge s creates node n + s.
 */
#include "speech/diarization-offline/AHCClustering.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

#include "speech/diarization-offline/internal/CentroidLinkage.h"
#include "speech/foundation/NumberText.h"

namespace VoxLattice {

std::vector<std::int64_t> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                                 double threshold) const {
  const std::size_t n = embeddingFeatures.size();
  if (n == 0) return {};
  const std::size_t d = embeddingFeatures.front().size();
  // Zero-length rows give nothing to compare, so every row lands in cluster 0.
  if (d == 0) return std::vector<std::int64_t>(n, 0);
  if (n == 1) return {0};

  const std::vector<double> matrix = normalizeFeatures(embeddingFeatures, d);
  // Four values for each of the n - 1 merges.
  std::vector<double> dendrogram(4 * (n - 1), 0.0);
  const std::int32_t status =
      fastcluster_compute_centroid_linkage(matrix.data(), n, d, dendrogram.data(), dendrogram.size());
  if (status != 0) {
    logger_.error("fastcluster failed with status " + std::to_string(status));
    // On failure each embedding gets its own label, in row order.
    std::vector<std::int64_t> identity(n);
    for (std::size_t i = 0; i < n; ++i) identity[i] = static_cast<std::int64_t>(i);
    return identity;
  }
  const double distance = convertThresholdToDistance(threshold);
  return remapClusterIds(assignmentsFromDendrogram(dendrogram, static_cast<std::int64_t>(n), distance));
}

std::vector<double> AHCClustering::normalizeFeatures(const std::vector<std::vector<double>>& rows,
                                                     std::size_t dimension) {
  std::vector<double> matrix(rows.size() * dimension);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    assert(rows[i].size() == dimension && "every embedding must have the first one's length");
    // A row of another length (outside the contract) is cut or zero-padded, never overrun.
    const std::size_t length = std::min(rows[i].size(), dimension);
    const double* in = rows[i].data();
    double sum = 0.0;
    for (std::size_t k = 0; k < length; ++k) sum += in[k] * in[k];
    // A zero row stays zero; a row holding not-a-number keeps it (NaN times 0 is NaN).
    const double scale = sum > 0.0 ? 1.0 / std::sqrt(sum) : 0.0;
    double* out = matrix.data() + i * dimension;
    for (std::size_t k = 0; k < length; ++k) out[k] = in[k] * scale;
  }
  return matrix;
}

double AHCClustering::convertThresholdToDistance(double threshold) const {
  if (std::isnan(threshold)) return std::numeric_limits<double>::infinity();
  if (std::abs(threshold) > 1.0) {
    logger_.debug("Clustering threshold " + shortestNumberText(threshold) +
                  " outside cosine range; clamping to [-1, 1]");
  }
  const double c = std::max(threshold, -1.0);
  // 2 - 2c is the squared distance of two unit vectors with cosine c; for example, 0.6 gives
  // sqrt(0.8), about 0.894. Thresholds at or above 1 give 0, and -1 or below gives 2.
  const double v = threshold < 1.0 ? 2.0 - 2.0 * c : 0.0;
  return std::sqrt(std::max(v, 0.0));
}

std::vector<std::int64_t> AHCClustering::assignmentsFromDendrogram(std::span<const double> dendrogram,
                                                                   std::int64_t count, double distanceThreshold) {
  if (count < 1) return {};
  if (count == 1) return {0};
  const std::size_t nodes = 2 * static_cast<std::size_t>(count) - 1;
  std::vector<std::int64_t> left(nodes, -1);
  std::vector<std::int64_t> right(nodes, -1);
  std::vector<double> height(nodes, 0.0);
  // Only complete rows are read, and at most count - 1 of them; a node without a row keeps no
  // children and height 0.
  const std::size_t rows = std::min(static_cast<std::size_t>(count) - 1, dendrogram.size() / 4);
  // Children are made before their parent; any other id is treated as no child, so a
  // malformed tree cannot loop.
  const auto child = [](double value, std::size_t parent) -> std::int64_t {
    if (!(value >= 0.0 && value < static_cast<double>(parent))) return -1;
    return static_cast<std::int64_t>(value);
  };
  for (std::size_t s = 0; s < rows; ++s) {
    const std::size_t node = static_cast<std::size_t>(count) + s;
    left[node] = child(dendrogram[4 * s], node);
    right[node] = child(dendrogram[4 * s + 1], node);
    height[node] = dendrogram[4 * s + 2];
  }

  std::vector<std::int64_t> labels(static_cast<std::size_t>(count), -1);
  std::int64_t next = 0;
  // The walk starts from the root, the last node made.
  std::vector<std::int64_t> stack{static_cast<std::int64_t>(nodes) - 1};
  std::vector<std::int64_t> subtree;
  while (!stack.empty()) {
    const std::int64_t node = stack.back();
    stack.pop_back();
    if (node < 0) continue;
    if (node < count) {
      // A leaf reached below an above-threshold node is a cluster on its own. The check keeps a
      // leaf reached twice, which only a malformed tree allows, from taking a second label.
      if (labels[static_cast<std::size_t>(node)] == -1) labels[static_cast<std::size_t>(node)] = next++;
      continue;
    }
    // The node's own height decides: a whole subtree at or below the cut becomes one cluster even
    // when a child merged higher, as centroid inversions allow.
    if (height[static_cast<std::size_t>(node)] <= distanceThreshold) {
      subtree.assign(1, node);
      while (!subtree.empty()) {
        const std::int64_t below = subtree.back();
        subtree.pop_back();
        if (below < 0) continue;
        if (below < count) {
          labels[static_cast<std::size_t>(below)] = next;
        } else {
          subtree.push_back(left[static_cast<std::size_t>(below)]);
          subtree.push_back(right[static_cast<std::size_t>(below)]);
        }
      }
      ++next;
      continue;
    }
    // Left is pushed before right, so the right child is visited first; the resulting order is
    // only provisional, since remapClusterIds fixes it.
    if (left[static_cast<std::size_t>(node)] >= 0) stack.push_back(left[static_cast<std::size_t>(node)]);
    if (right[static_cast<std::size_t>(node)] >= 0) stack.push_back(right[static_cast<std::size_t>(node)]);
  }
  // Leaves never reached from the root, which happens only with a malformed or short dendrogram,
  // get their own labels last.
  for (std::int64_t& label : labels) {
    if (label == -1) label = next++;
  }
  return labels;
}

std::vector<std::int64_t> AHCClustering::remapClusterIds(const std::vector<std::int64_t>& labels) {
  std::unordered_map<std::int64_t, std::int64_t> ids;
  std::vector<std::int64_t> result;
  result.reserve(labels.size());
  for (const std::int64_t label : labels) {
    // emplace keeps a label's first id, and ids.size() is read before insertion, so it is the next
    // fresh id. For example, {5, 2, 5, 7} becomes {0, 1, 0, 2}.
    const auto [it, inserted] = ids.emplace(label, static_cast<std::int64_t>(ids.size()));
    result.push_back(it->second);
  }
  return result;
}

}  // namespace VoxLattice
