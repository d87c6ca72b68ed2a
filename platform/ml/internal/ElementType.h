#pragma once
// The element types the executor works with inside a graph (a superset of the array
// types callers see), and strided element copies with conversion between any two.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/ml/MLMultiArrayDataType.h"

namespace platform::ml::internal {

enum class ElementType : std::uint8_t { f32, f16, f64, i32, i64, boolean, u8, i8 };

std::size_t sizeOf(ElementType type);
const char* nameOf(ElementType type);
ElementType fromDataType(MLMultiArrayDataType type);
// The array type callers see for a graph type: f32 float32, f16 float16, f64 float64,
// every integer and bool int32.
MLMultiArrayDataType toDataType(ElementType type);
bool isFloating(ElementType type);

// Reads one element as double / writes one from double. Writes to integer types
// truncate toward zero and saturate (NaN gives 0); to bool, x != 0.
double loadAsDouble(const void* base, ElementType type, std::int64_t index);
void storeFromDouble(void* base, ElementType type, std::int64_t index, double value);

// Copies every element of a strided source into a strided destination, converting
// the element type. Strides are in elements; shapes are equal (rank may be 0).
// Float32 <-> float16 converts exactly (round to nearest even). Source and destination
// may be the same memory only when their layouts are equal.
void copyStrided(const void* src, ElementType srcType, std::span<const std::int64_t> srcStrides, void* dst,
                 ElementType dstType, std::span<const std::int64_t> dstStrides, std::span<const std::int64_t> shape);

// Overflow-checked product of dimensions; false when a dimension is negative or the
// product would pass `limit`.
bool checkedCount(std::span<const std::int64_t> shape, std::int64_t& count,
                  std::int64_t limit = (std::int64_t{1} << 50));

std::string shapeString(std::span<const std::int64_t> shape);

}  // namespace platform::ml::internal
