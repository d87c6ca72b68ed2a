#pragma once
// Element types of multi-arrays, with the raw values callers print and compare, and
// exact conversions between 32-bit and 16-bit floats.
//
//   auto t = platform::ml::MLMultiArrayDataType::float32;   // raw value 65568
//   std::uint16_t h = platform::ml::floatToFloat16(0.1f);   // round to nearest even

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace platform::ml {

// Raw value = kind flag (0x10000 float, 0x20000 integer) | bits per element.
enum class MLMultiArrayDataType : std::int32_t {
  float16 = 65552,  // 0x10000 | 16; elements are IEEE binary16 bit patterns (std::uint16_t)
  float32 = 65568,  // 0x10000 | 32; float
  float64 = 65600,  // 0x10000 | 64; double
  int32 = 131104,   // 0x20000 | 32; std::int32_t
};

// Bytes per element: 2, 4, 8, 4.
std::size_t elementSize(MLMultiArrayDataType type);
// "float16", "float32", "float64", "int32".
std::string_view dataTypeName(MLMultiArrayDataType type);
// The type of a raw value; absent for any other value.
std::optional<MLMultiArrayDataType> dataTypeFromRawValue(std::int32_t rawValue);
// The type named by dataTypeName; absent for any other name.
std::optional<MLMultiArrayDataType> dataTypeFromName(std::string_view name);

// IEEE binary32 -> binary16, round to nearest even; subnormals kept, overflow to
// infinity, NaN stays NaN (quiet).
std::uint16_t floatToFloat16(float value);
// IEEE binary16 -> binary32, exact.
float float16ToFloat(std::uint16_t bits);
// Bulk forms; `to` must be at least as long as `from`.
void convertFloatToFloat16(std::span<const float> from, std::span<std::uint16_t> to);
void convertFloat16ToFloat(std::span<const std::uint16_t> from, std::span<float> to);

}  // namespace platform::ml
