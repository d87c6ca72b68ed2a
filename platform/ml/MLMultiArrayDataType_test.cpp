/*
 * Checks the data-type helpers and the half-precision converters. Each type's raw value, byte size
 * and name must map both ways, and unknown raw values and names must give an empty optional.
 * Float-to-half conversion must round to nearest even at the overflow, tie and subnormal
 * boundaries. Every one of the 65536 half bit patterns must come back unchanged after a trip
 * through float.
 */
#include "platform/ml/MLMultiArrayDataType.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace platform::ml {
namespace {

// Each row is checked in both directions (type to raw value and name, and back again), so a type
// added to the enum is only covered once it has a row here.
TEST(MLMultiArrayDataType, rawValuesSizesAndNames) {
  struct Case {
    MLMultiArrayDataType type;
    std::int32_t raw;
    std::size_t size;
    const char* name;
  } cases[] = {
      {MLMultiArrayDataType::float16, 65552, 2, "float16"},
      {MLMultiArrayDataType::float32, 65568, 4, "float32"},
      {MLMultiArrayDataType::float64, 65600, 8, "float64"},
      {MLMultiArrayDataType::int32, 131104, 4, "int32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<std::int32_t>(c.type), c.raw);
    EXPECT_EQ(elementSize(c.type), c.size);
    EXPECT_EQ(dataTypeName(c.type), c.name);
    EXPECT_EQ(dataTypeFromRawValue(c.raw), c.type);
    EXPECT_EQ(dataTypeFromName(c.name), c.type);
  }
  EXPECT_FALSE(dataTypeFromRawValue(65536).has_value());
  EXPECT_FALSE(dataTypeFromName("int64").has_value());
}

// At 1.0 one half-precision step is 1/1024, so 1 + 1/2048 sits exactly between 0x3C00 and 0x3C01
// and goes to the even 0x3C00. Likewise 1 + 3/2048 sits between 0x3C01 and 0x3C02 and goes to
// 0x3C02.
TEST(Float16, convertsWithRoundToNearestEven) {
  struct Case {
    float value;
    std::uint16_t bits;
  } cases[] = {
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {65504.0f, 0x7BFF},  // largest finite
      {65520.0f, 0x7C00},  // halfway past it rounds to infinity
      {65519.0f, 0x7BFF},
      {1.0f + 1.0f / 2048, 0x3C00},                 // exactly halfway: to the even neighbour (down)
      {1.0f + 3.0f / 2048, 0x3C02},                 // exactly halfway: to the even neighbour (up)
      {1.0f + 1.0f / 2048 + 1.0f / 65536, 0x3C01},  // just past halfway: up
      {std::ldexp(1.0f, -14), 0x0400},              // smallest normal
      {std::ldexp(1.0f, -24), 0x0001},              // smallest subnormal
      {std::ldexp(1.0f, -25), 0x0000},              // half of it: ties to even (zero)
      {std::ldexp(1.5f, -25), 0x0001},              // past half: up
      {std::ldexp(3.0f, -25), 0x0002},              // 1.5 subnormal units: ties to even (2)
      {std::ldexp(1023.0f, -24), 0x03FF},           // largest subnormal
      {std::ldexp(1.0f, -30), 0x0000},              // underflow
      {std::numeric_limits<float>::infinity(), 0x7C00},
      {-std::numeric_limits<float>::infinity(), 0xFC00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(floatToFloat16(c.value), c.bits);
  }
  // NaN payloads are not fixed, so only an all-ones exponent and a nonzero mantissa are required.
  const std::uint16_t nan = floatToFloat16(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(nan & 0x7C00, 0x7C00);
  EXPECT_NE(nan & 0x03FF, 0);
}

TEST(Float16, everyHalfValueSurvivesARoundTrip) {
  // A 32-bit counter lets the loop reach 0xFFFF and stop; a 16-bit counter would wrap to 0 and
  // never end.
  for (std::uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
    const auto h = static_cast<std::uint16_t>(bits);
    const float f = float16ToFloat(h);
    if (std::isnan(f)) {
      EXPECT_EQ(h & 0x7C00, 0x7C00);
      continue;
    }
    ASSERT_EQ(floatToFloat16(f), h) << std::hex << bits;
  }
  EXPECT_EQ(float16ToFloat(0x0001), std::ldexp(1.0f, -24));
  // 0x3555 has exponent field 13, so scale 2^-2, and mantissa 341: (1 + 341/1024) / 4 = 1365/4096
  // = 0.333251953125.
  EXPECT_EQ(float16ToFloat(0x3555), 0.333251953125f);
}

}  // namespace
}  // namespace platform::ml
