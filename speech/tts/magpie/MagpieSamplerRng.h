#pragma once
// The random source of one Magpie chunk: a Mersenne Twister seeded with the low 32 bits
// of the caller's seed, or with 4 bytes of the system's random source when there is none.
//
//   MagpieSamplerRng rng(42);
//   int index = rng.numpyChoice(probabilities);

#include <cstdint>
#include <optional>
#include <span>

#include "speech/tts/magpie/MagpieMT19937.h"

namespace VoxLattice {

class MagpieSamplerRng {
 public:
  // Throws std::system_error when the system's random source fails.
  explicit MagpieSamplerRng(std::optional<std::uint64_t> seed);

  // NumPy's legacy choice over 32-bit weights: running total in 32-bit floats (negative
  // weights count as 0), -1 for an empty list and n - 1 for a total that is not
  // positive (no draw in either case), else the first index whose total exceeds
  // uniformDouble() x total, capped at n - 1.
  int numpyChoice(std::span<const float> probs);

  MagpieMT19937& mt() { return mt_; }

  // The 32-bit seed a caller's seed gives: its low half.
  static std::uint32_t seedBits(std::uint64_t seed) { return static_cast<std::uint32_t>(seed); }

 private:
  MagpieMT19937 mt_;
};

}  // namespace VoxLattice
