#pragma once
// Array conversions of the Kokoro chain: int32, float16 and float32 model arrays from
// values or from other arrays, and floats read back. Arrays are read in storage order
// (a strided source is first made contiguous).
//
//   auto ids = ZododiVavArrays::int32Array({1, 4}, std::vector<std::int32_t>{0, 5, 6, 0});
//   auto half = ZododiVavArrays::float16Array(output.shape(), output);

#include <cstdint>
#include <span>
#include <vector>

#include "platform/ml/MLMultiArray.h"

namespace VoxLattice::ZododiVavArrays {

using Shape = std::vector<std::int64_t>;

// The number of values must equal the product of the shape (1 for an empty shape);
// anything else throws std::logic_error (a caller's mistake). Array creation errors
// (platform::ml::MLError) pass through.
platform::ml::MLMultiArray int32Array(const Shape& shape, std::span<const std::int32_t> values);
platform::ml::MLMultiArray float16Array(const Shape& shape, std::span<const float> values);
platform::ml::MLMultiArray float32Array(const Shape& shape, std::span<const float> values);
platform::ml::MLMultiArray float16Array(const Shape& shape, const platform::ml::MLMultiArray& source);
platform::ml::MLMultiArray float32Array(const Shape& shape, const platform::ml::MLMultiArray& source);

// One float per element, in storage order.
std::vector<float> readFloats(const platform::ml::MLMultiArray& array);

}  // namespace VoxLattice::ZododiVavArrays
