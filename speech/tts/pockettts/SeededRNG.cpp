/*
 * Seeds xoshiro256** from SplitMix64 and derives bounded integers and floats from its 64-bit
 * output.
 */
#include "speech/tts/pockettts/SeededRNG.h"

#include <bit>

namespace VoxLattice {
namespace {

std::uint64_t splitMix(std::uint64_t z) {
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ULL;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return z;
}

}  // namespace

SeededRNG::SeededRNG(std::uint64_t seed) {
  // Adding k increments and mixing gives SplitMix64's k-th output, so the state is its first four
  // outputs.
  for (std::uint64_t k = 1; k <= 4; ++k) state_[k - 1] = splitMix(seed + k * 0x9E3779B97F4A7C15ULL);
}

std::uint64_t SeededRNG::next() {
  auto& [s0, s1, s2, s3] = state_;
  // The output is taken from s1 before the state is updated.
  const std::uint64_t result = std::rotl(s1 * 5, 7) * 9;
  const std::uint64_t t = s1 << 17;
  s2 ^= s0;
  s3 ^= s1;
  s1 ^= s2;
  s0 ^= s3;
  s2 ^= t;
  s3 = std::rotl(s3, 45);
  return result;
}

std::uint32_t SeededRNG::nextBounded(std::uint32_t n) {
  auto draw = [&] { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(next())) * n; };
  std::uint64_t m = draw();
  // Only a low half under n can bias the draw. Draws whose low half is below 2^32 mod n are then
  // redrawn; for n = 3 that threshold is 1.
  if (static_cast<std::uint32_t>(m) < n) {
    const std::uint32_t threshold = static_cast<std::uint32_t>(-n) % n;  // (2^32 - n) mod n
    while (static_cast<std::uint32_t>(m) < threshold) m = draw();
  }
  return static_cast<std::uint32_t>(m >> 32);
}

float SeededRNG::nextFloat(float lo, float hi) {
  constexpr std::uint32_t kSteps = 1u << 24;
  const std::uint32_t r = nextBounded(kSteps + 1);
  // r == 2^24 gives hi exactly, so the range is closed; r == 0 gives lo exactly.
  if (r == kSteps) return hi;
  return (static_cast<float>(r) * 0x1p-24f) * (hi - lo) + lo;
}

}  // namespace VoxLattice
