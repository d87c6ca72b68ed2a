#pragma once
// Conversions between flat value lists and the StyleTTS2 models' arrays.
//
//   auto ids = StyleTTS2MultiArray::makeInt32(tokens, {1, n});
//   std::vector<float> wav = StyleTTS2MultiArray::extractFloats(output);

#include <cstdint>
#include <span>
#include <vector>

#include "platform/ml/MLMultiArray.h"

namespace VoxLattice::StyleTTS2MultiArray {

// A new row-major array holding the values. The shape's product (1 for an empty shape)
// must equal the value count, else StyleTTS2Error::invalidTensorShape ("makeFloat32" /
// "makeInt32"); a failure of the platform array is passed on.
platform::ml::MLMultiArray makeFloat32(std::span<const float> values, const std::vector<std::int64_t>& shape);
platform::ml::MLMultiArray makeInt32(std::span<const std::int32_t> values, const std::vector<std::int64_t>& shape);

// Every element in row-major order over the shape as a 32-bit float, whatever the
// element type; a strided array is read through its strides.
std::vector<float> extractFloats(const platform::ml::MLMultiArray& array);

std::vector<std::int64_t> shape(const platform::ml::MLMultiArray& array);

}  // namespace VoxLattice::StyleTTS2MultiArray
