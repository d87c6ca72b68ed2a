#include "platform/ml/MLMultiArrayDataType.h"

#include <bit>
#include <cassert>

namespace platform::ml {

std::size_t elementSize(MLMultiArrayDataType type) {
  switch (type) {
    case MLMultiArrayDataType::float16: return 2;
    case MLMultiArrayDataType::float64: return 8;
    case MLMultiArrayDataType::float32:
    case MLMultiArrayDataType::int32: return 4;
  }
  return 4;
}

std::string_view dataTypeName(MLMultiArrayDataType type) {
  switch (type) {
    case MLMultiArrayDataType::float16: return "float16";
    case MLMultiArrayDataType::float32: return "float32";
    case MLMultiArrayDataType::float64: return "float64";
    case MLMultiArrayDataType::int32: return "int32";
  }
  return "unknown";
}

std::optional<MLMultiArrayDataType> dataTypeFromRawValue(std::int32_t rawValue) {
  for (auto t : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32, MLMultiArrayDataType::float64,
                 MLMultiArrayDataType::int32}) {
    if (static_cast<std::int32_t>(t) == rawValue) return t;
  }
  return std::nullopt;
}

std::optional<MLMultiArrayDataType> dataTypeFromName(std::string_view name) {
  for (auto t : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32, MLMultiArrayDataType::float64,
                 MLMultiArrayDataType::int32}) {
    if (dataTypeName(t) == name) return t;
  }
  return std::nullopt;
}

std::uint16_t floatToFloat16(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  const std::uint32_t exponent = (bits >> 23) & 0xFFu;
  std::uint32_t mantissa = bits & 0x7FFFFFu;

  if (exponent == 0xFF) {  // infinity or NaN (NaN kept quiet, payload's top bits kept)
    if (mantissa == 0) return static_cast<std::uint16_t>(sign | 0x7C00u);
    return static_cast<std::uint16_t>(sign | 0x7E00u | (mantissa >> 13));
  }
  // Unbiased exponent; binary16 normals cover [-14, 15].
  const int e = static_cast<int>(exponent) - 127;
  if (e > 15) return static_cast<std::uint16_t>(sign | 0x7C00u);  // overflow -> infinity
  if (e >= -14) {
    // Normal: keep 10 mantissa bits, round to nearest even on the 13 dropped bits. A
    // carry out of the mantissa moves into the exponent, which is exactly right (and
    // gives infinity past the largest finite value).
    std::uint32_t half = (static_cast<std::uint32_t>(e + 15) << 10) | (mantissa >> 13);
    const std::uint32_t rest = mantissa & 0x1FFFu;
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  // Subnormal in binary16 (or zero): value = m * 2^-24 with m < 1024.
  if (e < -25) return static_cast<std::uint16_t>(sign);  // below half the smallest subnormal
  // m * 2^-24 = (1.mantissa) * 2^e, so m = (mantissa | implicit one) >> (-e - 1).
  mantissa |= 0x800000u;
  const int shift = -e - 1;  // 14 ... 24
  std::uint32_t m = mantissa >> shift;
  const std::uint32_t dropped = mantissa & ((1u << shift) - 1u);
  const std::uint32_t halfway = 1u << (shift - 1);
  if (dropped > halfway || (dropped == halfway && (m & 1u))) ++m;
  return static_cast<std::uint16_t>(sign | m);
}

float float16ToFloat(std::uint16_t bits) {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
  const std::uint32_t exponent = (bits >> 10) & 0x1Fu;
  std::uint32_t mantissa = bits & 0x3FFu;
  std::uint32_t out;
  if (exponent == 0x1F) {
    out = sign | 0x7F800000u | (mantissa << 13);
  } else if (exponent != 0) {
    out = sign | ((exponent + 112u) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    out = sign;
  } else {
    // Subnormal: normalise.
    int e = -1;
    do {
      ++e;
      mantissa <<= 1;
    } while ((mantissa & 0x400u) == 0);
    out = sign | (static_cast<std::uint32_t>(112 - e) << 23) | ((mantissa & 0x3FFu) << 13);
  }
  return std::bit_cast<float>(out);
}

void convertFloatToFloat16(std::span<const float> from, std::span<std::uint16_t> to) {
  assert(to.size() >= from.size() && "convertFloatToFloat16: destination too short");
  for (std::size_t i = 0; i < from.size(); ++i) to[i] = floatToFloat16(from[i]);
}

void convertFloat16ToFloat(std::span<const std::uint16_t> from, std::span<float> to) {
  assert(to.size() >= from.size() && "convertFloat16ToFloat: destination too short");
  for (std::size_t i = 0; i < from.size(); ++i) to[i] = float16ToFloat(from[i]);
}

}  // namespace platform::ml
