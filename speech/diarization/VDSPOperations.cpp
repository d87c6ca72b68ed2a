/*
 * Two float-vector routines: a copy scaled to unit Euclidean length, with the divisor floored at
 * 1e-12, and log-sum-exp computed after shifting every value by the maximum.
 */
#include "speech/diarization/VDSPOperations.h"

#include <cmath>
#include <limits>

namespace VoxLattice::VDSPOperations {

std::vector<float> l2Normalize(std::span<const float> values) {
  if (values.empty()) return {};
  float sumOfSquares = 0;
  for (float v : values) sumOfSquares += v * v;
  float norm = std::sqrt(sumOfSquares);
  if (norm <= 1e-12f) norm = 1e-12f;  // a not-a-number norm passes unchanged
  const float scale = 1.0f / norm;
  std::vector<float> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) out[i] = values[i] * scale;
  return out;
}

float logSumExp(std::span<const float> values) {
  if (values.empty()) return -std::numeric_limits<float>::infinity();
  float maximum = values[0];
  for (float v : values.subspan(1)) {
    if (maximum < v) maximum = v;
  }
  float sum = 0;
  // With m subtracted, each exponent is at most 0, so {1000, 1000} sums 1 + 1 and gives 1000 + ln
  // 2 instead of overflowing.
  for (float v : values) sum += std::exp(v - maximum);
  return maximum + std::log(sum);
}

}  // namespace VoxLattice::VDSPOperations
