/*
 * Builds int32, float16 and float32 model arrays from plain values or from other arrays, and reads
 * any array back as floats. Every path that reads an existing array goes through contiguous first,
 * so elements are taken in storage order from packed memory and strides never reach the byte
 * copies or the linear indexing. Counts are checked against the shape's product before the target
 * array is created, so a mismatch throws std::logic_error. A conversion uses a raw byte copy when
 * the types match, the platform's bulk converters between float32 and float16, and a per-element
 * round trip through the numeric value for any other pairing.
 */
#include "speech/tts/voices/kokoro/ZododiVavArrays.h"

#include <algorithm>
#include <stdexcept>

#include "platform/ml/MLMultiArrayDataType.h"

namespace VoxLattice::ZododiVavArrays {
namespace {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// Multiplies in int64 and casts at the end; an empty shape keeps the starting 1, which is the
// scalar case, and {2, 3} gives 6.
std::size_t elementsOf(const Shape& shape) {
  std::int64_t count = 1;
  for (const std::int64_t d : shape) count *= d;
  return static_cast<std::size_t>(count);
}

// The one guard every builder uses: {1, 3} with two values gives 3 against 2 and throws.
void checkCount(const Shape& shape, std::size_t count) {
  if (elementsOf(shape) != count) throw std::logic_error("array values do not match the shape");
}

// A strided array is replaced by a packed copy, so that a walk over dataPointer and linear
// value(i) calls both follow storage order; a contiguous array is returned without contiguousCopy.
MLMultiArray contiguous(const MLMultiArray& array) { return array.isContiguous() ? array : array.contiguousCopy(); }

// A new array of `type` holding `source`'s values in storage order.
MLMultiArray converted(const Shape& shape, const MLMultiArray& sourceArray, MLMultiArrayDataType type) {
  const MLMultiArray source = contiguous(sourceArray);
  // Only the totals are compared, so a source may be reshaped: a {2, 3} source can become {6}, but
  // a count of 3 cannot become {4}.
  checkCount(shape, static_cast<std::size_t>(source.count()));
  MLMultiArray target(shape, type);
  const std::size_t n = static_cast<std::size_t>(source.count());
  // Same element type: the bytes are copied unchanged, n times the element size.
  if (source.dataType() == type) {
    std::copy_n(static_cast<const char*>(source.dataPointer()), n * source.elementSize(),
                static_cast<char*>(target.dataPointer()));
  } else if (source.dataType() == MLMultiArrayDataType::float32 && type == MLMultiArrayDataType::float16) {
    platform::ml::convertFloatToFloat16({source.data<float>(), n}, {target.data<std::uint16_t>(), n});
  } else if (source.dataType() == MLMultiArrayDataType::float16 && type == MLMultiArrayDataType::float32) {
    platform::ml::convertFloat16ToFloat({source.data<std::uint16_t>(), n}, {target.data<float>(), n});
  } else {
    // Any other pairing, one element at a time through its numeric value.
    const MLMultiArray flatSource = MLMultiArray::view(source, 0, {static_cast<std::int64_t>(n)});
    // Flat one-dimensional views of length n let a single index i reach the i-th element whatever
    // the rank of either array.
    const MLMultiArray flatTarget = MLMultiArray::view(target, 0, {static_cast<std::int64_t>(n)});
    for (std::size_t i = 0; i < n; ++i) {
      // Each element passes through its numeric value, so an int32 7 becomes 7.0 in a float16
      // target.
      flatTarget.setValue(static_cast<std::int64_t>(i), flatSource.value(static_cast<std::int64_t>(i)));
    }
  }
  return target;
}

}  // namespace

MLMultiArray int32Array(const Shape& shape, std::span<const std::int32_t> values) {
  checkCount(shape, values.size());
  MLMultiArray array(shape, MLMultiArrayDataType::int32);
  // The fresh array is taken as packed, so its int32 storage receives the values in the caller's
  // order.
  std::copy(values.begin(), values.end(), array.data<std::int32_t>());
  return array;
}

MLMultiArray float16Array(const Shape& shape, std::span<const float> values) {
  checkCount(shape, values.size());
  MLMultiArray array(shape, MLMultiArrayDataType::float16);
  // Bulk narrowing of the caller's floats straight into the new array's half-precision storage.
  platform::ml::convertFloatToFloat16(values, {array.data<std::uint16_t>(), values.size()});
  return array;
}

MLMultiArray float32Array(const Shape& shape, std::span<const float> values) {
  checkCount(shape, values.size());
  MLMultiArray array(shape, MLMultiArrayDataType::float32);
  std::copy(values.begin(), values.end(), array.data<float>());
  return array;
}

MLMultiArray float16Array(const Shape& shape, const MLMultiArray& source) {
  return converted(shape, source, MLMultiArrayDataType::float16);
}

MLMultiArray float32Array(const Shape& shape, const MLMultiArray& source) {
  return converted(shape, source, MLMultiArrayDataType::float32);
}

// Packs the array, then copies float32 directly, widens float16 in bulk and casts every other type
// element by element; int32 {7, -1, 2048} reads as {7.0, -1.0, 2048.0}.
std::vector<float> readFloats(const MLMultiArray& array) {
  const MLMultiArray source = contiguous(array);
  const auto n = static_cast<std::size_t>(source.count());
  std::vector<float> values(n);
  switch (source.dataType()) {
    case MLMultiArrayDataType::float32: std::copy_n(source.data<float>(), n, values.begin()); break;
    case MLMultiArrayDataType::float16:
      platform::ml::convertFloat16ToFloat({source.data<std::uint16_t>(), n}, values);
      break;
    default:
      for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<float>(source.value(static_cast<std::int64_t>(i)));
  }
  return values;
}

}  // namespace VoxLattice::ZododiVavArrays
