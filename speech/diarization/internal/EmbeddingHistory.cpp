/*
 * Helpers over a speaker's embedding history: an averaged, unit-length embedding, and two ways of
 * bounding the history by timestamp, one removing the single earliest entry and one keeping the
 * newest capacity entries.
 */
#include "speech/diarization/internal/EmbeddingHistory.h"

#include <algorithm>

#include "speech/diarization/VDSPOperations.h"

namespace VoxLattice::internal {
namespace {

// Averages only the embeddings whose length equals the first one's, then normalises; count is at
// least 1 because the first always matches itself. Example: [1,0], [0,1], [5] skips [5], sums
// [1,1], divides by 2 and normalises to about [0.707, 0.707].
template <typename GetEmbedding, typename Items>
std::optional<std::vector<float>> meanOf(const Items& items, GetEmbedding get) {
  if (items.empty() || get(items.front()).empty()) return std::nullopt;
  const size_t length = get(items.front()).size();
  std::vector<float> sum(length, 0.0f);
  size_t count = 0;
  for (const auto& item : items) {
    const std::vector<float>& e = get(item);
    if (e.size() != length) continue;
    for (size_t i = 0; i < length; ++i) sum[i] += e[i];
    ++count;
  }
  for (float& v : sum) v /= static_cast<float>(count);
  return VDSPOperations::l2Normalize(sum);
}

}  // namespace

float sumOfSquares(std::span<const float> values) {
  float sum = 0;
  for (float v : values) sum += v * v;
  return sum;
}

void dropOldest(std::vector<RawEmbedding>& history) {
  if (history.empty()) return;
  const auto oldest = std::min_element(history.begin(), history.end(),
                                       [](const auto& a, const auto& b) { return a.timestamp() < b.timestamp(); });
  history.erase(oldest);
}

std::optional<std::vector<float>> normalisedMean(std::span<const std::vector<float>> embeddings) {
  return meanOf(embeddings, [](const std::vector<float>& e) -> const std::vector<float>& { return e; });
}

std::optional<std::vector<float>> normalisedMean(std::span<const RawEmbedding> history) {
  return meanOf(history, [](const RawEmbedding& r) -> const std::vector<float>& { return r.embedding(); });
}

void keepLatest(std::vector<RawEmbedding>& history, std::size_t capacity) {
  if (history.size() <= capacity) return;
  // The stable sort keeps entries with equal timestamps in their current order, so which of them
  // survive the cut is predictable.
  std::stable_sort(history.begin(), history.end(),
                   [](const auto& a, const auto& b) { return a.timestamp() > b.timestamp(); });
  history.erase(history.begin() + static_cast<std::ptrdiff_t>(capacity), history.end());
}

}  // namespace VoxLattice::internal
