/*
 * Turns clustered training embeddings into centroids and labels. It picks the embeddings whose
 * values are all finite, builds centroids from the first source that yields any: re-clustered
 * centroids, then responsibility-weighted means of active VBx speakers, then per-label means. It
 * then gives each feature its centroid of highest cosine similarity and writes those ids into a
 * window-by-local-speaker table. A cluster id is always a position in the centroid list, so every
 * step after centroid building must use that same list.
 */
#include "speech/diarization-offline/OfflineClusterAssignment.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "speech/diarization-offline/VBxClustering.h"

namespace VoxLattice {

namespace {

// A single NaN or infinity makes a feature unassignable in assignEmbeddings.
bool allFinite(const std::vector<double>& values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// Scaled to unit length when the sum of squares is above 0 or not a number.
std::vector<double> normalized(std::vector<double> values) {
  double sum = 0.0;
  for (const double v : values) sum += v * v;
  // A zero vector comes back unchanged and so scores 0 against anything. A NaN sum makes the scale
  // NaN and turns every value NaN.
  if (sum > 0.0 || std::isnan(sum)) {
    const double scale = 1.0 / std::sqrt(sum);
    for (double& v : values) v *= scale;
  }
  return values;
}

// sum += weight * values, over the shorter of the two.
void addScaled(std::vector<double>& sum, const std::vector<double>& values, double weight) {
  // Values past the shorter length are skipped, so rows of mixed length neither overrun nor grow
  // the sum.
  const std::size_t n = std::min(sum.size(), values.size());
  for (std::size_t k = 0; k < n; ++k) sum[k] += weight * values[k];
}

}  // namespace

std::vector<std::size_t> OfflineClusterAssignment::selectTrainingEmbeddings(
    const std::vector<TimedEmbedding>& timedEmbeddings) {
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
    const std::vector<float>& values = timedEmbeddings[i].embedding256;
    // The check runs on the float values before any widening to double.
    if (std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); })) indices.push_back(i);
  }
  // No finite embedding leaves nothing to cluster: clustering them anyway would put every
  // one of them in one meaningless cluster.
  return indices;
}

std::vector<std::vector<double>> OfflineClusterAssignment::computeCentroids(
    const std::vector<std::vector<double>>& trainingEmbeddings, const VBxOutput& vbxOutput,
    const std::vector<std::int64_t>& initialClusters) {
  const std::size_t n = trainingEmbeddings.size();
  if (n == 0) return {};
  // Re-clustered centroids take precedence, but only when the adjusted output actually holds some.
  if (vbxOutput.wasAdjusted && !vbxOutput.centroids.empty()) return vbxOutput.centroids;
  if (!vbxOutput.gamma.empty() && !vbxOutput.pi.empty()) {
    // The dimension comes from the first training row; addScaled drops any extra values in longer
    // rows.
    const std::size_t d = trainingEmbeddings.front().size();
    // Rows beyond either count are ignored, so a short gamma leaves later embeddings out of every
    // mean.
    const std::size_t rows = std::min(n, vbxOutput.gamma.size());
    std::vector<std::vector<double>> centroids;
    for (std::size_t k = 0; k < vbxOutput.pi.size(); ++k) {
      // Written with ! so that a NaN weight also counts as inactive. Skipped speakers shift later
      // ones down, so the resulting id is the position among active speakers, not k.
      if (!(vbxOutput.pi[k] > VBxClustering::kActiveWeight)) continue;
      std::vector<double> sum(d, 0.0);
      double weight = 0.0;
      for (std::size_t i = 0; i < rows; ++i) {
        const std::vector<double>& gamma = vbxOutput.gamma[i];
        // A gamma row too short to reach speaker k contributes nothing to it.
        const double g = k < gamma.size() ? gamma[k] : 0.0;
        // Only positive responsibilities count. Example: 0.5 on rows (0,1) and (1,1) sums to
        // (0.5,1) with weight 1, giving the centroid (0.5,1).
        if (g > 0.0) {
          addScaled(sum, trainingEmbeddings[i], g);
          weight += g;
        }
      }
      // An active speaker with no positive responsibility keeps an all-zero centroid rather than
      // being dropped, so later ids still match the active speakers.
      if (weight > 0.0) {
        for (double& v : sum) v /= weight;
      } else {
        std::fill(sum.begin(), sum.end(), 0.0);
      }
      centroids.push_back(std::move(sum));
    }
    // No active speaker yields no centroid here, and the initial labels decide instead.
    if (!centroids.empty()) return centroids;
  }
  return computeCentroidsFromClusters(trainingEmbeddings, initialClusters);
}

std::vector<std::vector<double>> OfflineClusterAssignment::computeCentroidsFromClusters(
    const std::vector<std::vector<double>>& embeddings, const std::vector<std::int64_t>& clusters) {
  // A label count that differs from the row count returns nothing, leaving the caller to fall
  // back.
  if (embeddings.empty() || clusters.size() != embeddings.size()) return {};
  std::map<std::int64_t, std::pair<std::vector<double>, std::size_t>> sums;  // ordered by label
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    // Each label's sum is sized from the first row that carries that label.
    auto [it, inserted] = sums.try_emplace(clusters[i], std::vector<double>(embeddings[i].size(), 0.0), 0);
    addScaled(it->second.first, embeddings[i], 1.0);
    ++it->second.second;
  }
  std::vector<std::vector<double>> centroids;
  centroids.reserve(sums.size());
  // Labels become ids in ascending order: {7, 3, 7, 12} over rows 1 to 4 gives id 0 = {2}, id 1 =
  // (1+3)/2 = {2} and id 2 = {4}, so gaps between labels disappear.
  for (auto& [label, entry] : sums) {
    const double count = static_cast<double>(entry.second);
    // Every entry was created by a row, so its count is at least 1.
    for (double& v : entry.first) v /= count;
    centroids.push_back(std::move(entry.first));
  }
  return centroids;
}

std::vector<std::vector<double>> OfflineClusterAssignment::computeFallbackCentroids(
    const std::vector<std::vector<double>>& features) {
  if (features.empty()) return {};
  // The dimension comes from the first feature, and the mean is taken by multiplying by the
  // reciprocal of the count.
  std::vector<double> sum(features.front().size(), 0.0);
  for (const std::vector<double>& feature : features) addScaled(sum, feature, 1.0);
  const double scale = 1.0 / static_cast<double>(features.size());
  for (double& v : sum) v *= scale;
  return {std::move(sum)};
}

std::vector<std::int64_t> OfflineClusterAssignment::assignEmbeddings(
    const std::vector<std::vector<double>>& embeddingFeatures, const std::vector<std::vector<double>>& centroids) {
  // Starts at 0, which every finite feature keeps when there are no centroids.
  std::vector<std::int64_t> ids(embeddingFeatures.size(), 0);
  std::vector<std::vector<double>> units;
  units.reserve(centroids.size());
  // Centroids are normalised once up front, so each dot product below is a cosine.
  for (const std::vector<double>& centroid : centroids) units.push_back(normalized(centroid));
  for (std::size_t i = 0; i < embeddingFeatures.size(); ++i) {
    // A feature that is not finite scores not-a-number everywhere: it has no cluster.
    if (!allFinite(embeddingFeatures[i])) {
      ids[i] = kNoCluster;
      continue;
    }
    if (units.empty()) continue;
    // Magnitude is removed so that only direction decides the cluster.
    const std::vector<double> feature = normalized(embeddingFeatures[i]);
    double best = -std::numeric_limits<double>::infinity();
    std::int64_t bestId = 0;
    for (std::size_t k = 0; k < units.size(); ++k) {
      double score = 0.0;
      // A length mismatch or an empty feature scores 0, the same as a zero centroid.
      if (units[k].size() == feature.size() && !feature.empty()) {
        for (std::size_t j = 0; j < feature.size(); ++j) score += feature[j] * units[k][j];
      }
      // The strict comparison keeps the lower id on ties. Starting from minus infinity, the first
      // centroid is always taken unless its score is NaN.
      if (score > best) {
        best = score;
        bestId = static_cast<std::int64_t>(k);
      }
    }
    ids[i] = bestId;
  }
  return ids;
}

std::vector<std::vector<std::int64_t>> OfflineClusterAssignment::buildChunkAssignments(
    const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& timedEmbeddings,
    const std::vector<std::int64_t>& assignments, std::int64_t clusterCount) {
  // Negative counts are clamped to 0, which gives an empty table.
  const auto chunks = static_cast<std::size_t>(std::max<std::int64_t>(segmentation.numChunks, 0));
  const auto speakers = static_cast<std::size_t>(std::max<std::int64_t>(segmentation.numSpeakers, 0));
  std::vector<std::vector<std::int64_t>> table(chunks, std::vector<std::int64_t>(speakers, kNoCluster));
  // Only indices present in both lists are read, and a later embedding for the same window and
  // speaker overwrites an earlier one.
  for (std::size_t i = 0; i < timedEmbeddings.size() && i < assignments.size(); ++i) {
    const std::int64_t c = timedEmbeddings[i].chunkIndex;
    const std::int64_t s = timedEmbeddings[i].speakerIndex;
    const std::int64_t k = assignments[i];
    if (c < 0 || static_cast<std::size_t>(c) >= chunks) continue;
    if (s < 0 || static_cast<std::size_t>(s) >= speakers) continue;
    // kNoCluster and any id at or past clusterCount are skipped, so the entry keeps its earlier
    // value.
    if (k < 0 || k >= clusterCount) continue;
    table[static_cast<std::size_t>(c)][static_cast<std::size_t>(s)] = k;
  }
  return table;
}

}  // namespace VoxLattice
