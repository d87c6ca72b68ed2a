#include "platform/dsp/Vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace platform::dsp {
namespace {

// Distance in units in the last place between two finite floats of the same sign.
long ulps(float a, float b) {
  return std::abs(static_cast<long>(std::bit_cast<std::int32_t>(a)) -
                  static_cast<long>(std::bit_cast<std::int32_t>(b)));
}

TEST(Vector, naturalLogIsWithinTwoUlpsAcrossTheFloatRange) {
  std::vector<float> x;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> exponent(-140.0f, 120.0f);
  for (int i = 0; i < 100000; ++i) x.push_back(std::exp2(exponent(rng)));
  for (float v : {1.0f, 2.0f, 0.5f, 0.70710678f, 1.4142135f, 5.9604645e-8f, 1e-10f, 1e-45f, 3.4e38f}) x.push_back(v);
  std::vector<float> out(x.size());
  naturalLog(x.data(), out.data(), x.size());
  long worst = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const float expected = static_cast<float>(std::log(static_cast<double>(x[i])));
    // Near ln(1) = 0 the result is tiny: compare absolutely there.
    if (std::abs(expected) < 1e-3f) {
      EXPECT_NEAR(out[i], expected, 1e-9f) << x[i];
    } else {
      worst = std::max(worst, ulps(out[i], expected));
    }
  }
  EXPECT_LE(worst, 2);
}

TEST(Vector, naturalLogSpecialValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float in[] = {0.0f, -0.0f, -1.0f, inf, std::numeric_limits<float>::quiet_NaN()};
  float out[5];
  naturalLog(in, out, 5);
  EXPECT_EQ(out[0], -inf);
  EXPECT_EQ(out[1], -inf);
  EXPECT_TRUE(std::isnan(out[2]));
  EXPECT_EQ(out[3], inf);
  EXPECT_TRUE(std::isnan(out[4]));
}

TEST(Vector, floorsAndProducts) {
  const float in[] = {0.0f, 1.0f, 1e-12f};
  float out[3];
  logAddFloor(in, 1e-10f, out, 3);
  EXPECT_NEAR(out[0], std::log(1e-10f), 1e-5f);
  EXPECT_NEAR(out[1], std::log(1.0f + 1e-10f), 1e-7f);
  logMaxFloor(in, 1e-10f, out, 3);
  EXPECT_NEAR(out[0], -23.02585f, 1e-4f);
  const float broken[] = {std::numeric_limits<float>::quiet_NaN()};
  logMaxFloor(broken, 1e-10f, out, 1);
  EXPECT_TRUE(std::isnan(out[0]));  // a broken value is not hidden by the floor
  EXPECT_NEAR(out[2], -23.02585f, 1e-4f);
  const float a[] = {1, 2, 3}, b[] = {4, 5, 6};
  multiply(a, b, out, 3);
  EXPECT_EQ(out[2], 18.0f);
  EXPECT_EQ(dot(a, b, 3), 32.0f);
}

TEST(Vector, bandedMatrixTimesABlockOfVectors) {
  // 5 rows of 9 columns, each row non-zero on its own band; blocks of 3, 8 and 16 vectors.
  const std::size_t rows = 5, columns = 9;
  const int begin[] = {0, 2, 3, 7, 9}, end[] = {2, 5, 7, 9, 9};
  std::vector<float> matrix(rows * columns, 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    for (int k = begin[r]; k < end[r]; ++k) matrix[r * columns + k] = 0.5f + static_cast<float>(r + k);
  }
  for (std::size_t lanes : {3u, 8u, 16u}) {
    SCOPED_TRACE(lanes);
    std::vector<float> vectors(columns * lanes);
    for (std::size_t i = 0; i < vectors.size(); ++i) vectors[i] = static_cast<float>(i % 7) - 2.0f;
    const std::size_t stride = lanes + 5;  // rows of the output further apart than a block
    std::vector<float> out(rows * stride, -1.0f);
    bandedTimesBlock(matrix.data(), columns, begin, end, rows, vectors.data(), lanes, out.data(), stride);
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t l = 0; l < lanes; ++l) {
        float expected = 0.0f;
        for (std::size_t k = 0; k < columns; ++k) expected += matrix[r * columns + k] * vectors[k * lanes + l];
        EXPECT_EQ(out[r * stride + l], expected) << r << "," << l;
      }
      EXPECT_EQ(out[r * stride + lanes], -1.0f);  // untouched between rows
    }
  }
}

TEST(Vector, squaredDistancesMatchTheOrderedFusedLoop) {
  // Values whose squares round differently with and without fusing, in 19 rows (two
  // groups of eight and a tail), so lanes and tail both have to keep the order.
  constexpr std::size_t kDim = 37;
  std::vector<double> x(kDim);
  std::vector<std::vector<double>> rows(19, std::vector<double>(kDim));
  for (std::size_t k = 0; k < kDim; ++k) x[k] = 1.0 / static_cast<double>(k + 3);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t k = 0; k < kDim; ++k) rows[r][k] = std::sin(static_cast<double>(r * kDim + k)) * 1e3;
  }
  std::vector<const double*> pointers;
  for (const auto& row : rows) pointers.push_back(row.data());
  std::vector<double> out(rows.size());
  squaredDistancesFused(x.data(), pointers.data(), rows.size(), kDim, out.data());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    double expected = 0.0;
    for (std::size_t k = 0; k < kDim; ++k) expected = std::fma(x[k] - rows[r][k], x[k] - rows[r][k], expected);
    EXPECT_EQ(out[r], expected) << "row " << r;
  }

  // The same rows four to a block, interleaved; thirteen blocks (groups of eight and four,
  // and a tail), padded with copies of row 0.
  std::vector<std::vector<double>> blocks(13, std::vector<double>(4 * kDim));
  for (std::size_t r = 0; r < 52; ++r) {
    for (std::size_t k = 0; k < kDim; ++k) blocks[r / 4][4 * k + r % 4] = rows[r < rows.size() ? r : 0][k];
  }
  std::vector<const double*> blockPointers;
  for (const auto& block : blocks) blockPointers.push_back(block.data());
  std::vector<double> blockOut(52);
  squaredDistancesFusedBlocks(x.data(), blockPointers.data(), blocks.size(), kDim, blockOut.data());
  for (std::size_t r = 0; r < 52; ++r) EXPECT_EQ(blockOut[r], out[r < rows.size() ? r : 0]) << "row " << r;
}

}  // namespace
}  // namespace platform::dsp
