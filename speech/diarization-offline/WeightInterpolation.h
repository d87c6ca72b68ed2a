#pragma once
// Linear resampling of a frame mask to the length of the embedding model's weight input,
// with sample centres at half-integer positions, in single precision.
//
//   WeightInterpolation::InterpolationCoefficients c(2, 4);
//   c.interpolate({a, b});  // {a, 0.75a + 0.25b, 0.25a + 0.75b, b}

#include <cstdint>
#include <span>
#include <vector>

namespace VoxLattice::WeightInterpolation {

struct InterpolationCoefficients {
  std::vector<std::int64_t> leftIndices;
  std::vector<std::int64_t> rightIndices;
  std::vector<float> leftWeights;
  std::vector<float> rightWeights;
  std::int64_t maxRightIndex = 0;
  std::int64_t outputCount = 0;

  // inputLength and outputLength above 0.
  InterpolationCoefficients(std::int64_t inputLength, std::int64_t outputLength);

  // outputCount values from `values`, which must hold more than maxRightIndex values
  // (an empty list gives an empty list; a shorter one is refused with an empty list).
  std::vector<float> interpolate(std::span<const float> values) const;
};

}  // namespace VoxLattice::WeightInterpolation
