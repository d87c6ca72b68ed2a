/*
 * Builds model input arrays from flat spans and reads model outputs back as float lists. Before an
 * array is created, checkCount compares the shape's element count with the number of values and
 * throws invalidTensorShape on a mismatch or an overflow. Once that check has passed, the copy
 * writes exactly as many elements as the new array holds.
 */
#include "speech/tts/voices/supertonic/Supertonic3MultiArray.h"

#include <algorithm>
#include <limits>
#include <string>

#include "speech/tts/voices/supertonic/Supertonic3Error.h"

namespace VoxLattice {
namespace {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// The message gives the expected count with its shape against the count received. For example,
// shape {1, 128} with 127 values gives expected "128 (shape …)" and got "127".
void checkCount(const char* stage, std::size_t count, const std::vector<std::int64_t>& shape) {
  const std::int64_t expected = Supertonic3MultiArray::elementCount(shape);
  if (expected < 0 || static_cast<std::uint64_t>(expected) != count) {
    throw Supertonic3Error::invalidTensorShape(stage,
                                               (expected < 0 ? std::string("overflow") : std::to_string(expected)) +
                                                   " (shape " + Supertonic3Error::shapeText(shape) + ")",
                                               std::to_string(count));
  }
}

}  // namespace

std::int64_t Supertonic3MultiArray::elementCount(const std::vector<std::int64_t>& shape) {
  // Starting from 1 makes an empty shape count as one element, and a zero dimension makes the
  // product 0.
  std::int64_t product = 1;
  for (const std::int64_t dim : shape) {
    if (dim < 0) return -1;
    // The product is compared with max / dim before multiplying, so an overflow is caught without
    // happening. For example, {2^32, 2^32} returns -1. A zero dimension skips the check, which
    // avoids a division by zero.
    if (dim != 0 && product > std::numeric_limits<std::int64_t>::max() / dim) return -1;
    product *= dim;
  }
  return product;
}

MLMultiArray Supertonic3MultiArray::makeFloat32(std::span<const float> values, const std::vector<std::int64_t>& shape) {
  checkCount("makeFloat32", values.size(), shape);
  MLMultiArray array(shape, MLMultiArrayDataType::float32);
  std::copy(values.begin(), values.end(), array.data<float>());
  return array;
}

MLMultiArray Supertonic3MultiArray::makeInt32(std::span<const std::int32_t> values,
                                              const std::vector<std::int64_t>& shape) {
  checkCount("makeInt32", values.size(), shape);
  MLMultiArray array(shape, MLMultiArrayDataType::int32);
  std::copy(values.begin(), values.end(), array.data<std::int32_t>());
  return array;
}

std::vector<float> Supertonic3MultiArray::extractFloats(const MLMultiArray& array) {
  const std::int64_t count = array.count();
  // A negative count is clamped, so the result is then empty instead of causing a huge allocation.
  std::vector<float> out(static_cast<size_t>(std::max<std::int64_t>(count, 0)));
  // A block copy is only valid when the memory is contiguous float32. Every other case takes the
  // element loop.
  if (array.isContiguous() && array.dataType() == MLMultiArrayDataType::float32) {
    std::copy_n(array.data<float>(), out.size(), out.begin());
    return out;
  }
  // Any other element type or layout: element by element, strides honoured.
  for (std::int64_t i = 0; i < count; ++i) out[static_cast<size_t>(i)] = static_cast<float>(array.value(i));
  return out;
}

}  // namespace VoxLattice
