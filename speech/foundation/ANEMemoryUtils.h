#pragma once
// Model arrays laid out for the accelerator: memory on a 64-byte boundary and, for two
// or more dimensions, the innermost dimension's stride padded to a multiple of 16
// elements. Stateless functions: aligned creation, strides, views over existing
// memory, stride-aware copies, Float32 to Float16 conversion, element sizes.
//
//   auto a = VoxLattice::ANEMemoryUtils::createAlignedArray({1, 640, 1}, MLMultiArrayDataType::float32, true);
//   // a.strides() == {10240, 16, 1}
//   auto row = VoxLattice::ANEMemoryUtils::createZeroCopyView(a, 16, {1, 1, 1});

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "platform/ml/MLMultiArray.h"

namespace VoxLattice {

namespace ANEMemoryUtils {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

inline constexpr std::size_t aneAlignment = 64;  // bytes
inline constexpr std::int64_t aneTileSize = 16;  // elements

// The utilities' error: a kind and no message of its own (what() names the kind).
class ANEMemoryError : public std::runtime_error {
 public:
  enum class Kind { allocationFailed, invalidShape, unsupportedDataType };
  static ANEMemoryError allocationFailed() { return ANEMemoryError(Kind::allocationFailed, "allocationFailed"); }
  static ANEMemoryError invalidShape() { return ANEMemoryError(Kind::invalidShape, "invalidShape"); }
  static ANEMemoryError unsupportedDataType() {
    return ANEMemoryError(Kind::unsupportedDataType, "unsupportedDataType");
  }
  Kind kind() const { return kind_; }
  bool operator==(const ANEMemoryError& other) const { return kind_ == other.kind_; }

 private:
  ANEMemoryError(Kind kind, const char* name) : std::runtime_error(name), kind_(kind) {}
  Kind kind_;
};

// Row-major strides over the shape with the innermost size padded up to a multiple of
// 16: (d0, d1, d2) -> (p*d1, p, 1). Empty shape: empty strides; rank 1: (1).
std::vector<std::int64_t> calculateOptimalStrides(std::span<const std::int64_t> shape);

// A new array with those strides over a 64-byte aligned block of strides[0] x shape[0]
// elements (rounded up to 64 bytes, at least 64), zero-filled when asked. The array
// frees the block. Throws ANEMemoryError::allocationFailed when no memory can be had
// (or the size is impossible); an array-construction error is passed on unchanged.
MLMultiArray createAlignedArray(std::span<const std::int64_t> shape, MLMultiArrayDataType dataType, bool zeroClear);

// An array over `source`'s memory from element `offset`, with the given strides (or
// the optimal ones). Throws ANEMemoryError::invalidShape when it would reach past the
// source (offset + strides[0] x shape[0] beyond the source's strides[0] x shape[0], or
// beyond the memory the source really addresses). The view keeps the source alive.
MLMultiArray createZeroCopyView(const MLMultiArray& source, std::int64_t offset, std::span<const std::int64_t> shape,
                                std::optional<std::vector<std::int64_t>> strides = std::nullopt);

// Copies every element between two arrays of equal shape and type whose last stride is
// 1: one block when the layouts are equal, else row by row. Arrays that break these
// preconditions are left untouched (a warning is logged).
void strideAwareCopy(const MLMultiArray& from, const MLMultiArray& to);

// A new aligned Float16 array (optimal strides, padding not cleared) holding the
// elements of a Float32 array, rounded to nearest even, read through the source's
// strides. Throws ANEMemoryError::unsupportedDataType for another source type.
MLMultiArray convertToFloat16(const MLMultiArray& array);

// 2 for float16, 8 for float64, 4 for every other type.
std::size_t getElementSize(MLMultiArrayDataType dataType);

}  // namespace ANEMemoryUtils

}  // namespace VoxLattice
