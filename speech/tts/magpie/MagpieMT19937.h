#pragma once
// The 32-bit Mersenne Twister with its reference seeding, tempering and 53-bit doubles,
// and the weighted choice of NumPy's legacy generator, so a seeded Magpie run can be
// compared with a NumPy reference.
//
//   MagpieMT19937 mt(5489);
//   mt.genrandInt32();                      // 3499211612
//   mt.numpyChoice(std::vector<double>{0, 0, 1});   // 2

#include <array>
#include <cstdint>
#include <span>

namespace VoxLattice {

class MagpieMT19937 {
 public:
  static constexpr int stateSize = 624;

  explicit MagpieMT19937(std::uint32_t seed);

  void initGenrand(std::uint32_t seed);
  std::uint32_t genrandInt32();
  // [0, 1) from two outputs: (a >> 5) x 2^26 + (b >> 6), over 2^53.
  double uniformDouble();
  // Two outputs: the first the low half, the second the high half.
  std::uint64_t next();
  // The index whose running total first exceeds uniformDouble() x total (negative
  // weights count as 0), capped at n - 1; n - 1 without a draw when the total is not
  // positive. Throws std::invalid_argument for an empty list.
  int numpyChoice(std::span<const double> probs);

 private:
  std::array<std::uint32_t, stateSize> mt_{};
  int mti_ = stateSize;
};

}  // namespace VoxLattice
