#pragma once
// The seeded Gaussian source of the StyleTTS2 diffusion sampler: SplitMix64 steps
// through Box-Muller (cosine half only), so a seed always gives the same values.
//
//   StyleTTS2NoiseSource noise(42);
//   noise.nextGaussian();   // about 0.41472

#include <cstdint>
#include <vector>

namespace VoxLattice {

class StyleTTS2NoiseSource {
 public:
  // Seed 0 stands for 0xdeadbeefcafebabe.
  explicit StyleTTS2NoiseSource(std::uint64_t seed);

  float nextGaussian();
  // The next `count` values (std::invalid_argument for a negative count).
  std::vector<float> nextGaussianArray(int count);

  std::uint64_t state() const { return state_; }

 private:
  std::uint64_t state_;
};

}  // namespace VoxLattice
