#include "speech/tts/frontend/internal/GreedyStep.h"

#include <cstdlib>
#include <limits>

namespace VoxLattice::internal {

std::optional<std::int32_t> greedyTokenAtLastPosition(const platform::ml::MLMultiArray& logits, std::int64_t n) {
  const auto& shape = logits.shape();
  if (shape.size() != 3 || shape[0] < 1 || n < 1 || shape[1] < n || shape[2] < 1 ||
      shape[2] > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  const std::int64_t vocabulary = shape[2];
  const std::int64_t base = (n - 1) * vocabulary;  // row-major index of [0, n-1, 0]
  double best = -std::numeric_limits<double>::infinity();
  std::int32_t bestIndex = 0;
  for (std::int64_t i = 0; i < vocabulary; ++i) {
    const double score = logits.value(base + i);
    if (score > best) {
      best = score;
      bestIndex = static_cast<std::int32_t>(i);
    }
  }
  return bestIndex;
}

bool runningUnderCI() { return std::getenv("CI") != nullptr; }

}  // namespace VoxLattice::internal
