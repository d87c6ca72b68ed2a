/*
 * Builds platform arrays from flat value spans and reads any array back as floats. checkCount runs
 * before allocation, so a shape that does not match the value count throws before any array
 * exists. extractFloats copies directly for contiguous float32 and float16 storage. Every other
 * layout or element type is read one element at a time through value().
 */
#include "speech/tts/voices/styletts2/StyleTTS2MultiArray.h"

#include <algorithm>
#include <limits>
#include <string>

#include "platform/ml/MLMultiArrayDataType.h"
#include "speech/tts/voices/styletts2/StyleTTS2Error.h"

namespace VoxLattice::StyleTTS2MultiArray {
namespace {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

void checkCount(const char* stage, size_t count, const std::vector<std::int64_t>& shape) {
  std::int64_t product = 1;
  bool valid = true;
  for (const std::int64_t dim : shape) {
    // A negative dimension, or a product that would pass the int64 maximum, marks the shape
    // invalid instead of wrapping. A zero dimension skips the division test and drives the product
    // to 0.
    if (dim < 0 || (dim != 0 && product > std::numeric_limits<std::int64_t>::max() / dim)) {
      valid = false;
      break;
    }
    product *= dim;
  }
  // Example: shape {2, 3} gives 6, so only six values pass. Shape {} keeps the product at 1, so
  // exactly one value passes.
  if (!valid || static_cast<std::uint64_t>(product) != count) {
    throw StyleTTS2Error::invalidTensorShape(stage, StyleTTS2Error::shapeText(shape),
                                             std::to_string(count) + " values");
  }
}

}  // namespace

MLMultiArray makeFloat32(std::span<const float> values, const std::vector<std::int64_t>& shape) {
  checkCount("makeFloat32", values.size(), shape);
  MLMultiArray array(shape, MLMultiArrayDataType::float32);
  std::copy(values.begin(), values.end(), array.data<float>());
  return array;
}

MLMultiArray makeInt32(std::span<const std::int32_t> values, const std::vector<std::int64_t>& shape) {
  checkCount("makeInt32", values.size(), shape);
  MLMultiArray array(shape, MLMultiArrayDataType::int32);
  std::copy(values.begin(), values.end(), array.data<std::int32_t>());
  return array;
}

std::vector<float> extractFloats(const MLMultiArray& array) {
  // A negative count from the array is clamped to 0, and an empty vector is returned at once.
  const auto count = static_cast<size_t>(std::max<std::int64_t>(array.count(), 0));
  std::vector<float> out(count);
  if (count == 0) return out;
  if (array.isContiguous()) {
    switch (array.dataType()) {
      case MLMultiArrayDataType::float32: std::copy_n(array.data<float>(), count, out.begin()); return out;
      // Contiguous half-precision storage is converted in one pass over its raw 16-bit words.
      case MLMultiArrayDataType::float16:
        platform::ml::convertFloat16ToFloat(std::span<const std::uint16_t>(array.data<std::uint16_t>(), count), out);
        return out;
      default: break;
    }
  }
  // Fallback for strided arrays and for element types without a fast path, such as int32. Each
  // logical index is read in row-major order.
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<float>(array.value(static_cast<std::int64_t>(i)));
  return out;
}

std::vector<std::int64_t> shape(const MLMultiArray& array) { return array.shape(); }

}  // namespace VoxLattice::StyleTTS2MultiArray
