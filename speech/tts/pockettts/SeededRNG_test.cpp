/*
 * Pins the generator to known SplitMix64 and xoshiro256** values for seed 0, checks that equal
 * seeds give equal streams and different seeds differ, and checks the ranges of bounded and float
 * draws.
 */
#include "speech/tts/pockettts/SeededRNG.h"

#include <gtest/gtest.h>

#include <map>

namespace VoxLattice {
namespace {

TEST(SeededRNGTest, seedingAndDrawsFollowTheReferenceGenerators) {
  SeededRNG rng(0);
  // SplitMix64's first four outputs from 0 are the state.
  EXPECT_EQ(rng.state(), (std::array<std::uint64_t, 4>{0xe220a8397b1dcdafULL, 0x6e789e6aa1b965f4ULL,
                                                       0x06c45d188009454fULL, 0xf88bb8a8724c81ecULL}));
  // The first output, computed from s1 of the state above.
  EXPECT_EQ(rng.next(), 11091344671253066420ULL);

  SeededRNG a(42), b(42), c(43);
  for (int i = 0; i < 100; ++i) {
    const std::uint64_t value = a.next();
    EXPECT_EQ(value, b.next());
    EXPECT_NE(value, c.next());
  }
}

TEST(SeededRNGTest, boundedAndFloatDrawsStayInRange) {
  SeededRNG rng(7);
  std::map<std::uint32_t, int> counts;
  // 6000 draws over three values should give about 2000 each; 200 is allowed either way.
  for (int i = 0; i < 6000; ++i) ++counts[rng.nextBounded(3)];
  ASSERT_EQ(counts.size(), 3u);
  for (const auto& [value, count] : counts) EXPECT_NEAR(count, 2000, 200) << value;
  // With n = 1 the threshold is 0, and the high half of low32 × 1 is always 0.
  EXPECT_EQ(rng.nextBounded(1), 0u);

  constexpr float kTiny = 0x1p-149f;  // the smallest positive subnormal
  for (int i = 0; i < 1000; ++i) {
    // r == 0 returns lo itself, the smallest subnormal, so no draw reaches 0.
    const float u = rng.nextFloat(kTiny, 1.0f);
    EXPECT_GT(u, 0.0f);  // stays positive, so log(u) is finite
    EXPECT_LE(u, 1.0f);
    const float v = rng.nextFloat(0.0f, 1.0f);
    EXPECT_GE(v, 0.0f);
    EXPECT_LE(v, 1.0f);
  }
}

}  // namespace
}  // namespace VoxLattice
