/*
 * Precomputes, for every output position, the two input indices to blend and their weights, so
 * interpolate needs only two multiplies and an add per value.
 */
#include "speech/diarization-offline/WeightInterpolation.h"

#include <algorithm>
#include <cmath>

namespace VoxLattice::WeightInterpolation {

InterpolationCoefficients::InterpolationCoefficients(std::int64_t inputLength, std::int64_t outputLength) {
  const std::int64_t n = std::max<std::int64_t>(inputLength, 1);
  const std::int64_t T = std::max<std::int64_t>(outputLength, 0);
  const float scale = static_cast<float>(T) / static_cast<float>(n);
  const auto size = static_cast<std::size_t>(T);
  leftIndices.reserve(size);
  rightIndices.reserve(size);
  leftWeights.reserve(size);
  rightWeights.reserve(size);
  for (std::int64_t i = 0; i < T; ++i) {
    // Maps output centre i + 0.5 back onto the input, clamped to [0, n - 1]; e.g. inputLength 3
    // and outputLength 2 give p = 0.25 (indices 0 and 1, right weight 0.25) and p = 1.75 (indices
    // 1 and 2, right weight 0.75).
    float p = (static_cast<float>(i) + 0.5f) / scale - 0.5f;
    p = p > 0.0f ? std::min(p, static_cast<float>(n - 1)) : 0.0f;
    const auto left = static_cast<std::int64_t>(std::floor(p));
    // At the clamped end p = n - 1, right equals left and the right weight is 0.
    const std::int64_t right = std::min(n - 1, left + 1);
    const float rightWeight = p - static_cast<float>(left);
    leftIndices.push_back(left);
    rightIndices.push_back(right);
    leftWeights.push_back(1.0f - rightWeight);
    rightWeights.push_back(rightWeight);
    maxRightIndex = std::max(maxRightIndex, right);
  }
  outputCount = T;
}

std::vector<float> InterpolationCoefficients::interpolate(std::span<const float> values) const {
  if (values.empty() || static_cast<std::int64_t>(values.size()) <= maxRightIndex) return {};
  std::vector<float> out(static_cast<std::size_t>(outputCount));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const float left = values[static_cast<std::size_t>(leftIndices[i])] * leftWeights[i];
    const float right = values[static_cast<std::size_t>(rightIndices[i])] * rightWeights[i];
    out[i] = left + right;
  }
  return out;
}

}  // namespace VoxLattice::WeightInterpolation
