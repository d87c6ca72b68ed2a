#pragma once
// The PocketTTS noise generator: xoshiro256** seeded with the first four outputs of
// SplitMix64, so that one seed always gives the same noise.
//
//   SeededRNG rng(42);
//   std::uint64_t bits = rng.next();
//   float u = rng.nextFloat(0.0f, 1.0f);  // uniform in [0, 1]

#include <array>
#include <cstdint>

namespace VoxLattice {

class SeededRNG {
 public:
  explicit SeededRNG(std::uint64_t seed);

  std::uint64_t next();
  // Uniform in [0, n) by multiply-and-reject on the low 32 bits of next(); n > 0.
  std::uint32_t nextBounded(std::uint32_t n);
  // Uniform over 2^24 + 1 evenly spaced values of the closed range [lo, hi].
  float nextFloat(float lo, float hi);

  const std::array<std::uint64_t, 4>& state() const { return state_; }

 private:
  std::array<std::uint64_t, 4> state_{};
};

}  // namespace VoxLattice
