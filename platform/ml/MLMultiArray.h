#pragma once
// A multi-dimensional array of numbers: shape, strides (in elements), element type and
// a data pointer whose memory has an owner.
//
// MLMultiArray has reference semantics: copying the object gives another handle to
// the same array (same memory, same shape), as callers of a model expect when they
// keep an array, hand it to a prediction and read it afterwards. `isSameArray` tells
// whether two handles are the same array. Shape, strides and type never change after
// creation; the elements are not guarded against concurrent writers.
//
//   using namespace platform::ml;
//   MLMultiArray a({2, 3}, MLMultiArrayDataType::float32);      // zeroed, contiguous
//   a.data<float>()[a.offsetOf({1, 2})] = 5.0f;
//   MLMultiArray padded({2, 3}, MLMultiArrayDataType::float32, {16, 1});  // padded rows
//   MLMultiArray row = MLMultiArray::view(padded, 16, {3}, {1});          // second row
//
// Arrays this runtime allocates start on a 64-byte boundary.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/ml/MLMultiArrayDataType.h"

namespace platform::ml {

class MLMultiArray {
 public:
  // Called once with the data pointer when the last handle (and view) goes away.
  using Deallocator = std::function<void(void*)>;

  static constexpr std::size_t kAlignment = 64;

  // A new contiguous (row-major) array, 64-byte aligned and zero-filled.
  // Throws MLError::invalidArray for a negative dimension or an element count that
  // overflows, MLError::allocationFailed when memory cannot be had.
  MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType);
  // A new array with the given strides (for padded layouts), 64-byte aligned and
  // zero-filled over its whole extent. Strides must be non-negative and as many as dims.
  MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType, std::vector<std::int64_t> strides);
  // An array over memory the caller provides. `deallocator` (may be empty: the
  // memory is not owned) runs when the last handle goes away. Throws
  // MLError::invalidArray for a null pointer with elements, or inconsistent strides.
  MLMultiArray(void* dataPointer, std::vector<std::int64_t> shape, MLMultiArrayDataType dataType,
               std::vector<std::int64_t> strides, Deallocator deallocator);

  // An array over `source`'s memory starting `elementOffset` elements in, with its own
  // shape and strides (row-major over the shape when `strides` is empty). The view keeps
  // the source's memory alive. Throws MLError::invalidArray when any element of the view
  // would fall outside the source's extent.
  static MLMultiArray view(const MLMultiArray& source, std::int64_t elementOffset, std::vector<std::int64_t> shape,
                           std::vector<std::int64_t> strides = {});

  // Row-major strides of a shape (last stride 1).
  static std::vector<std::int64_t> contiguousStrides(std::span<const std::int64_t> shape);

  const std::vector<std::int64_t>& shape() const;
  const std::vector<std::int64_t>& strides() const;
  MLMultiArrayDataType dataType() const;
  // Number of elements: the product of the shape (1 for rank 0).
  std::int64_t count() const;
  // Elements from the first to one past the furthest addressed element (padding
  // included); 0 when count() is 0.
  std::int64_t extent() const;
  std::size_t elementSize() const;
  bool isContiguous() const;
  void* dataPointer() const;

  // The data pointer as the element type; asserts that T matches the element type
  // (float16 = std::uint16_t, float32 = float, float64 = double, int32 = std::int32_t).
  template <typename T>
  T* data() const {
    assertElementType(sizeof(T), std::is_floating_point_v<T>, std::is_same_v<T, std::uint16_t>);
    return static_cast<T*>(dataPointer());
  }

  // Element offset (in elements, from dataPointer()) of an index tuple; throws
  // MLError::invalidArray for a wrong rank or an index out of range.
  std::int64_t offsetOf(std::span<const std::int64_t> index) const;
  std::int64_t offsetOf(std::initializer_list<std::int64_t> index) const {
    return offsetOf(std::span<const std::int64_t>(index.begin(), index.size()));
  }
  // Element at a row-major linear index over the shape (strides honoured), converted
  // to and from double. Throws MLError::invalidArray when out of range.
  double value(std::int64_t linearIndex) const;
  void setValue(std::int64_t linearIndex, double value) const;

  // Writes `value` into every element (padding untouched).
  void fill(double value) const;
  // A new contiguous array of the same shape and type holding the same values.
  MLMultiArray contiguousCopy() const;
  // Copies every element of `source` (same shape; any strides, any element types,
  // converted like a model input) into this array. Throws MLError::invalidArray for
  // different shapes.
  void copyElements(const MLMultiArray& source) const;

  // Whether both handles are the same array object.
  bool isSameArray(const MLMultiArray& other) const { return impl_ == other.impl_; }
  // Whether the memory the two arrays address overlaps.
  bool overlaps(const MLMultiArray& other) const;

  // "MLMultiArray float32 [2, 3] strides [3, 1]".
  std::string description() const;

 private:
  struct Impl;
  void assertElementType(std::size_t size, bool floating, bool half) const;

  std::shared_ptr<const Impl> impl_;
};

}  // namespace platform::ml
