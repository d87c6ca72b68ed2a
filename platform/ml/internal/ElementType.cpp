/*
 * Maps the executor's element types to byte widths, printable names and caller-visible array
 * types, and moves single elements in and out of raw buffers through double. load and store
 * address elements by index with memcpy. loadAsDouble and storeFromDouble switch on the type to
 * pick the width and the conversion. copyStrided walks every outer index of a shape and hands each
 * innermost row to copyRow, which takes the cheapest conversion it can and otherwise uses the
 * per-element double round trip. checkedCount and shapeString are standalone shape helpers.
 */
#include "platform/ml/internal/ElementType.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace platform::ml::internal {

std::size_t sizeOf(ElementType type) {
  switch (type) {
    case ElementType::f32: return 4;
    case ElementType::f16: return 2;
    case ElementType::f64: return 8;
    case ElementType::i32: return 4;
    case ElementType::i64: return 8;
    case ElementType::boolean: return 1;
    case ElementType::u8: return 1;
    case ElementType::i8: return 1;
  }
  // Reached only for a value outside the enumerators, which is then treated as one byte wide.
  return 1;
}

const char* nameOf(ElementType type) {
  switch (type) {
    case ElementType::f32: return "float";
    case ElementType::f16: return "float16";
    case ElementType::f64: return "double";
    case ElementType::i32: return "int32";
    case ElementType::i64: return "int64";
    case ElementType::boolean: return "bool";
    case ElementType::u8: return "uint8";
    case ElementType::i8: return "int8";
  }
  return "?";
}

ElementType fromDataType(MLMultiArrayDataType type) {
  switch (type) {
    case MLMultiArrayDataType::float16: return ElementType::f16;
    case MLMultiArrayDataType::float32: return ElementType::f32;
    case MLMultiArrayDataType::float64: return ElementType::f64;
    case MLMultiArrayDataType::int32: return ElementType::i32;
  }
  // Any data type not listed falls back to f32.
  return ElementType::f32;
}

MLMultiArrayDataType toDataType(ElementType type) {
  switch (type) {
    case ElementType::f32: return MLMultiArrayDataType::float32;
    case ElementType::f16: return MLMultiArrayDataType::float16;
    case ElementType::f64: return MLMultiArrayDataType::float64;
    default: return MLMultiArrayDataType::int32;
  }
}

bool isFloating(ElementType type) {
  return type == ElementType::f32 || type == ElementType::f16 || type == ElementType::f64;
}

namespace {

template <typename I>
I saturate(double v) {
  // Every comparison is done in double, and NaN fails all of them, so it has to be caught first.
  // Example for uint8: -3.7 gives 0, 3.7 truncates to 3, and 300 gives 255. For int64 the maximum
  // converts to 2^63, so any value at or above it saturates.
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (v >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}

template <typename T>
T load(const void* base, std::int64_t i) {
  T v;
  // memcpy instead of a typed pointer lets base be unaligned and sidesteps aliasing rules. The
  // index counts elements and is scaled by sizeof(T).
  std::memcpy(&v, static_cast<const char*>(base) + i * static_cast<std::int64_t>(sizeof(T)), sizeof(T));
  return v;
}
template <typename T>
void store(void* base, std::int64_t i, T v) {
  std::memcpy(static_cast<char*>(base) + i * static_cast<std::int64_t>(sizeof(T)), &v, sizeof(T));
}

}  // namespace

double loadAsDouble(const void* base, ElementType type, std::int64_t index) {
  switch (type) {
    case ElementType::f32: return load<float>(base, index);
    // Float16 elements are kept as raw 16-bit patterns and converted through float.
    case ElementType::f16: return float16ToFloat(load<std::uint16_t>(base, index));
    case ElementType::f64: return load<double>(base, index);
    case ElementType::i32: return load<std::int32_t>(base, index);
    // Int64 values above 2^53 in magnitude lose their low bits in this conversion.
    case ElementType::i64: return static_cast<double>(load<std::int64_t>(base, index));
    // Any nonzero byte reads as true.
    case ElementType::boolean: return load<std::uint8_t>(base, index) != 0 ? 1.0 : 0.0;
    case ElementType::u8: return load<std::uint8_t>(base, index);
    case ElementType::i8: return load<std::int8_t>(base, index);
  }
  return 0;
}

void storeFromDouble(void* base, ElementType type, std::int64_t index, double value) {
  switch (type) {
    case ElementType::f32: store<float>(base, index, static_cast<float>(value)); break;
    case ElementType::f16: store<std::uint16_t>(base, index, floatToFloat16(static_cast<float>(value))); break;
    case ElementType::f64: store<double>(base, index, value); break;
    case ElementType::i32: store<std::int32_t>(base, index, saturate<std::int32_t>(value)); break;
    case ElementType::i64: store<std::int64_t>(base, index, saturate<std::int64_t>(value)); break;
    case ElementType::boolean: store<std::uint8_t>(base, index, value != 0.0 ? 1 : 0); break;
    case ElementType::u8: store<std::uint8_t>(base, index, saturate<std::uint8_t>(value)); break;
    case ElementType::i8: store<std::int8_t>(base, index, saturate<std::int8_t>(value)); break;
  }
}

namespace {

// One innermost row of `n` elements.
void copyRow(const char* src, ElementType st, std::int64_t ss, char* dst, ElementType dt, std::int64_t ds,
             std::int64_t n) {
  const auto sz = static_cast<std::int64_t>(sizeOf(st));
  const auto dz = static_cast<std::int64_t>(sizeOf(dt));
  // Same type and contiguous on both sides: one block move, which also tolerates overlapping
  // buffers.
  if (st == dt && ss == 1 && ds == 1) {
    std::memmove(dst, src, static_cast<std::size_t>(n * sz));
    return;
  }
  // Float32 and float16 convert directly, without the double round trip of the general loop.
  if (st == ElementType::f32 && dt == ElementType::f16) {
    for (std::int64_t i = 0; i < n; ++i) store<std::uint16_t>(dst, i * ds, floatToFloat16(load<float>(src, i * ss)));
    return;
  }
  if (st == ElementType::f16 && dt == ElementType::f32) {
    for (std::int64_t i = 0; i < n; ++i) store<float>(dst, i * ds, float16ToFloat(load<std::uint16_t>(src, i * ss)));
    return;
  }
  // Same type but strided: one element at a time. ss and ds count elements, so they are scaled by
  // the element width here.
  if (st == dt) {
    for (std::int64_t i = 0; i < n; ++i)
      std::memcpy(dst + i * ds * dz, src + i * ss * sz, static_cast<std::size_t>(sz));
    return;
  }
  // Narrowing int64 to int32 clamps to the int32 limits directly, without passing through double,
  // which would round values beyond 2^53.
  if (st == ElementType::i64 && dt == ElementType::i32) {
    for (std::int64_t i = 0; i < n; ++i) {
      const auto v = load<std::int64_t>(src, i * ss);
      store<std::int32_t>(dst, i * ds,
                          v < INT32_MIN   ? INT32_MIN
                          : v > INT32_MAX ? INT32_MAX
                                          : static_cast<std::int32_t>(v));
    }
    return;
  }
  if (st == ElementType::i32 && dt == ElementType::i64) {
    for (std::int64_t i = 0; i < n; ++i) store<std::int64_t>(dst, i * ds, load<std::int32_t>(src, i * ss));
    return;
  }
  // Every other pair goes through loadAsDouble and storeFromDouble, so integer targets saturate
  // and bool becomes x != 0.
  for (std::int64_t i = 0; i < n; ++i) storeFromDouble(dst, dt, i * ds, loadAsDouble(src, st, i * ss));
}

}  // namespace

void copyStrided(const void* src, ElementType srcType, std::span<const std::int64_t> srcStrides, void* dst,
                 ElementType dstType, std::span<const std::int64_t> dstStrides, std::span<const std::int64_t> shape) {
  const auto* s = static_cast<const char*>(src);
  auto* d = static_cast<char*>(dst);
  const std::size_t rank = shape.size();
  // A scalar is a single element at offset 0.
  if (rank == 0) {
    copyRow(s, srcType, 1, d, dstType, 1, 1);
    return;
  }
  for (auto dim : shape)
    if (dim == 0) return;
  const auto sz = static_cast<std::int64_t>(sizeOf(srcType));
  const auto dz = static_cast<std::int64_t>(sizeOf(dstType));
  const std::int64_t rowLength = shape[rank - 1];
  // Counter over the outer dimensions only; each copyRow call covers the last dimension. Example:
  // shape [2, 3, 4] gives six rows of four.
  std::vector<std::int64_t> index(rank - 1, 0);
  while (true) {
    std::int64_t so = 0, dOff = 0;
    for (std::size_t k = 0; k + 1 < rank; ++k) {
      so += index[k] * srcStrides[k];
      dOff += index[k] * dstStrides[k];
    }
    copyRow(s + so * sz, srcType, srcStrides[rank - 1], d + dOff * dz, dstType, dstStrides[rank - 1], rowLength);
    // Next outer index, last outer dimension fastest.
    std::size_t k = rank - 1;
    // Odometer step: bump the last outer index, and when it reaches its dimension, reset it and
    // carry into the one before. A carry out of dimension 0 ends the copy.
    while (k > 0) {
      --k;
      if (++index[k] < shape[k]) break;
      index[k] = 0;
      if (k == 0) return;
    }
    // With rank 1 there are no outer indices, so the single row is the whole copy.
    if (rank == 1) return;
  }
}

bool checkedCount(std::span<const std::int64_t> shape, std::int64_t& count, std::int64_t limit) {
  std::int64_t n = 1;
  for (auto d : shape) {
    if (d < 0) return false;
    // Checking before multiplying keeps n from overflowing. A zero dimension skips the check and
    // makes the count 0. Example with limit 2^50: shape [2^30, 2^21] fails because 2^30 > 2^50 /
    // 2^21 = 2^29. count is written only on success.
    if (d != 0 && n > limit / d) return false;
    n *= d;
  }
  count = n;
  return true;
}

// Example: "[2, 3]" for a rank-2 shape, "[]" for a scalar.
std::string shapeString(std::span<const std::int64_t> shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

}  // namespace platform::ml::internal
