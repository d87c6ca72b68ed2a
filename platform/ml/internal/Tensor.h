#pragma once
// A value inside a running graph: element type, shape, and contiguous row-major data
// whose memory is shared (reshapes and identities share it; kernels never write into
// a tensor they did not allocate, save past its end into a buffer made to grow: see
// growInPlace).

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/ml/internal/ElementType.h"

namespace platform::ml::internal {

struct Tensor {
  ElementType type = ElementType::f32;
  std::vector<std::int64_t> shape;
  std::shared_ptr<void> buffer;  // owner of the memory (may be an alias of a caller's array)
  void* data = nullptr;
  std::int64_t count = 0;

  bool defined() const { return data != nullptr || (count == 0 && buffer != nullptr); }
  std::size_t bytes() const { return static_cast<std::size_t>(count) * sizeOf(type); }
  std::int64_t rank() const { return static_cast<std::int64_t>(shape.size()); }
  template <typename T>
  T* as() const {
    return static_cast<T*>(data);
  }

  // New uninitialised 64-byte aligned storage. Throws MLError::predictionFailed when the
  // element count is invalid or too large, MLError::allocationFailed without memory.
  static Tensor allocate(ElementType type, std::vector<std::int64_t> shape);
  // The same with room to grow in place up to at least `capacityBytes` (see growInPlace).
  static Tensor allocateGrowable(ElementType type, std::vector<std::int64_t> shape, std::size_t capacityBytes);
  // The same for data the graph file itself holds (its size already checked against
  // the file's real bytes): no 1 GiB limit.
  static Tensor allocateLoaded(ElementType type, std::vector<std::int64_t> shape);
  static Tensor zeros(ElementType type, std::vector<std::int64_t> shape);
  // A tensor over existing memory kept alive by `owner`.
  static Tensor wrap(ElementType type, std::vector<std::int64_t> shape, void* data, std::shared_ptr<void> owner);
  // The same data under another shape with the same element count.
  Tensor reshaped(std::vector<std::int64_t> newShape) const;
  // A tensor of `shape` over `prefix`'s memory and the bytes after it, when `prefix`
  // starts a buffer from allocateGrowable that holds the new size and whose bytes after
  // `prefix` nobody has claimed yet: the claim is atomic, so of several callers
  // extending one prefix only one gets the room. The caller writes everything past
  // prefix.bytes(). Undefined (no claim) otherwise: the caller then copies.
  static Tensor growInPlace(const Tensor& prefix, std::vector<std::int64_t> shape);
  // Whether the memory was allocated for a computed value and this tensor is its only
  // owner, so it may be handed to a caller as it is (never a constant's or a caller's).
  bool soleOwner() const;
  // Reads element i (row-major) of an integer or float tensor as int64 (truncating).
  std::int64_t intAt(std::int64_t i) const;
};

// The element values of a 1-D (or scalar) integer tensor.
std::vector<std::int64_t> toInts(const Tensor& t);

}  // namespace platform::ml::internal
