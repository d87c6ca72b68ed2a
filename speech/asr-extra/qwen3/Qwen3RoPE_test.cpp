/*
 * Checks that table rows and the formula agree. It covers the first and last inverse frequencies,
 * position 0 giving every cosine 1 and every sine 0, positions on both sides of the 512 boundary
 * with equal halves, and a range crossing that boundary matching fill row by row.
 */
#include "speech/asr-extra/qwen3/Qwen3RoPE.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace VoxLattice {
namespace {

TEST(Qwen3RoPE, tableRowsAndFormulaAgree) {
  const Qwen3RoPE rope;
  EXPECT_EQ(rope.invFreq()[0], 1.0f);
  EXPECT_FLOAT_EQ(rope.invFreq()[63], 1.0f / std::pow(1000000.0f, 126.0f / 128.0f));
  const auto [cos0, sin0] = rope.compute(0);
  for (int j = 0; j < 128; ++j) {
    EXPECT_EQ(cos0[static_cast<std::size_t>(j)], 1.0f);
    EXPECT_EQ(sin0[static_cast<std::size_t>(j)], 0.0f);
  }
  // Positions 63 and 511 come from the table and 512 and 700 from the fallback, so both paths are
  // held to exact equality with the formula.
  for (int position : {63, 511, 512, 700}) {
    SCOPED_TRACE(position);
    const auto [c, s] = rope.compute(position);
    for (int j = 0; j < 64; ++j) {
      const float angle = rope.invFreq()[static_cast<std::size_t>(j)] * static_cast<float>(position);
      EXPECT_EQ(c[static_cast<std::size_t>(j)], std::cos(angle));
      EXPECT_EQ(s[static_cast<std::size_t>(j)], std::sin(angle));
      EXPECT_EQ(c[static_cast<std::size_t>(j)], c[static_cast<std::size_t>(j + 64)]);
      EXPECT_EQ(s[static_cast<std::size_t>(j)], s[static_cast<std::size_t>(j + 64)]);
    }
  }
  // A range that crosses the table's end is computed whole and agrees with the table.
  const auto [rc, rs] = rope.computeRange(500, 20);
  ASSERT_EQ(rc.size(), 20u * 128);
  for (int i = 0; i < 20; ++i) {
    std::vector<float> c(128), s(128);
    rope.fill(500 + i, c.data(), s.data());
    EXPECT_TRUE(std::equal(c.begin(), c.end(), rc.begin() + i * 128)) << i;
    EXPECT_TRUE(std::equal(s.begin(), s.end(), rs.begin() + i * 128)) << i;
  }
}

}  // namespace
}  // namespace VoxLattice
