/*
 * Checks both vector routines against worked values and their edge cases: empty input, all zeros,
 * a norm under the floor, not-a-number input and infinite input.
 */
#include "speech/diarization/VDSPOperations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace VoxLattice {
namespace {

// Euclidean length, recomputed here to measure the result of the tiny case.
float norm(const std::vector<float>& v) {
  float s = 0;
  for (float x : v) s += x * x;
  return std::sqrt(s);
}

TEST(VDSPOperations, l2Normalize) {
  const auto unit = VDSPOperations::l2Normalize(std::vector<float>{3, 4});
  ASSERT_EQ(unit.size(), 2u);
  EXPECT_FLOAT_EQ(unit[0], 0.6f);
  EXPECT_FLOAT_EQ(unit[1], 0.8f);
  EXPECT_TRUE(VDSPOperations::l2Normalize({}).empty());
  EXPECT_EQ(VDSPOperations::l2Normalize(std::vector<float>(256, 0.0f)), std::vector<float>(256, 0.0f));

  // Norm 1e-13 is below the 1e-12 floor: scaled by 1e12, it ends at norm 0.1.
  const auto tiny = VDSPOperations::l2Normalize(std::vector<float>{6e-14f, 8e-14f});
  EXPECT_NEAR(norm(tiny), 0.1f, 1e-6f);

  // A not-a-number element makes the norm not a number, and the floor comparison is false for it,
  // so the scale and every output are not a number too.
  const auto withNan = VDSPOperations::l2Normalize(std::vector<float>{1, std::nanf("")});
  EXPECT_TRUE(std::isnan(withNan[0]));
  EXPECT_TRUE(std::isnan(withNan[1]));
}

TEST(VDSPOperations, logSumExp) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(VDSPOperations::logSumExp({}), -inf);
  EXPECT_NEAR(VDSPOperations::logSumExp(std::vector<float>{0, 0}), 0.6931472f, 1e-6f);
  // Without the shift by the maximum, exp(1000) would overflow a float.
  EXPECT_NEAR(VDSPOperations::logSumExp(std::vector<float>{1000, 1000}), 1000.6931472f, 1e-3f);
  EXPECT_FLOAT_EQ(VDSPOperations::logSumExp(std::vector<float>{-3.5f}), -3.5f);
  EXPECT_NEAR(VDSPOperations::logSumExp(std::vector<float>{1, 2, 3}), 3.4076059f, 1e-5f);
  // The maximum and both values are negative infinity, so each v - m is -inf - (-inf), which is
  // not a number.
  EXPECT_TRUE(std::isnan(VDSPOperations::logSumExp(std::vector<float>{-inf, -inf})));
}

}  // namespace
}  // namespace VoxLattice
