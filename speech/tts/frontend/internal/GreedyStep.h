#pragma once
// What both grapheme-to-phoneme decoders share: the greedy choice over a step's logits,
// and the "CI" environment rule.

#include <cstdint>
#include <optional>

#include "platform/ml/MLMultiArray.h"

namespace VoxLattice::internal {

// The first index of the largest score at element [0, n-1, i] of logits shaped
// [1, >= n, V] (V >= 1; any element type, any strides). Scores are compared strictly,
// so ties keep the lower index and NaN never wins over the first score. Absent when
// the shape does not fit.
std::optional<std::int32_t> greedyTokenAtLastPosition(const platform::ml::MLMultiArray& logits, std::int64_t n);

// Whether the process environment has a variable named "CI", whatever its value.
bool runningUnderCI();

}  // namespace VoxLattice::internal
