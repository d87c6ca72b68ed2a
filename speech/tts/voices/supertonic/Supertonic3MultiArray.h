#pragma once
// Conversions between flat value lists and model arrays for the Supertonic-3 models.
//
//   auto ids = Supertonic3MultiArray::makeInt32(values, {1, 128});
//   std::vector<float> wav = Supertonic3MultiArray::extractFloats(output);

#include <cstdint>
#include <span>
#include <vector>

#include "platform/ml/MLMultiArray.h"

namespace VoxLattice {

class Supertonic3MultiArray {
 public:
  Supertonic3MultiArray() = delete;

  // A new array holding the values in order. The shape's product (1 for an empty shape)
  // must equal the value count, else Supertonic3Error::invalidTensorShape with stage
  // "makeFloat32" / "makeInt32". A failure to create the array (platform::ml::MLError)
  // is passed on.
  static platform::ml::MLMultiArray makeFloat32(std::span<const float> values, const std::vector<std::int64_t>& shape);
  static platform::ml::MLMultiArray makeInt32(std::span<const std::int32_t> values,
                                              const std::vector<std::int64_t>& shape);

  // Every element in row-major order as a 32-bit float, whatever the element type.
  static std::vector<float> extractFloats(const platform::ml::MLMultiArray& array);

  // The product of a shape; absent (-1) when it overflows or a dimension is negative.
  static std::int64_t elementCount(const std::vector<std::int64_t>& shape);
};

}  // namespace VoxLattice
