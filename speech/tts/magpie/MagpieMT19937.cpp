/*
 * Mersenne Twister state with its draws. initGenrand fills 624 words from a seed, and genrandInt32
 * regenerates the whole state every 624 draws and tempers one word per call. uniformDouble and
 * next each consume two draws, so the order of calls decides every later value.
 */
#include "speech/tts/magpie/MagpieMT19937.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace VoxLattice {

namespace {
constexpr int kShift = 397;
constexpr std::uint32_t kMatrixA = 0x9908B0DFu;
constexpr std::uint32_t kUpper = 0x80000000u;
constexpr std::uint32_t kLower = 0x7FFFFFFFu;

// Takes the top bit of one word and the low 31 bits of the next, shifts the result right by one,
// XORs in kMatrixA when it was odd, and XORs in the word kShift places ahead.
std::uint32_t twist(std::uint32_t high, std::uint32_t low, std::uint32_t far) {
  const std::uint32_t y = (high & kUpper) | (low & kLower);
  return far ^ (y >> 1) ^ ((y & 1u) != 0 ? kMatrixA : 0u);
}
}  // namespace

MagpieMT19937::MagpieMT19937(std::uint32_t seed) { initGenrand(seed); }

void MagpieMT19937::initGenrand(std::uint32_t seed) {
  mt_[0] = seed;
  for (int i = 1; i < stateSize; ++i) {
    const std::uint32_t previous = mt_[i - 1];
    mt_[i] = 1812433253u * (previous ^ (previous >> 30)) + static_cast<std::uint32_t>(i);
  }
  // Marks the state as used up so that the first genrandInt32 regenerates it.
  mti_ = stateSize;
}

std::uint32_t MagpieMT19937::genrandInt32() {
  // Regenerates in three spans so the index stays inside the array. For kk below 227 the word 397
  // ahead is still old; up to 622 the index wraps to kk + 397 - 624, a word already regenerated;
  // the last word pairs with mt_[0] and mt_[396].
  if (mti_ >= stateSize) {
    int kk = 0;
    for (; kk < stateSize - kShift; ++kk) mt_[kk] = twist(mt_[kk], mt_[kk + 1], mt_[kk + kShift]);
    for (; kk < stateSize - 1; ++kk) mt_[kk] = twist(mt_[kk], mt_[kk + 1], mt_[kk + kShift - stateSize]);
    mt_[stateSize - 1] = twist(mt_[stateSize - 1], mt_[0], mt_[kShift - 1]);
    mti_ = 0;
  }
  std::uint32_t y = mt_[mti_++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9D2C5680u;
  y ^= (y << 15) & 0xEFC60000u;
  y ^= y >> 18;
  return y;
}

double MagpieMT19937::uniformDouble() {
  const std::uint32_t a = genrandInt32() >> 5;
  const std::uint32_t b = genrandInt32() >> 6;
  return (static_cast<double>(a) * 67108864.0 + static_cast<double>(b)) / 9007199254740992.0;
}

std::uint64_t MagpieMT19937::next() {
  const std::uint64_t low = genrandInt32();
  const std::uint64_t high = genrandInt32();
  return low | (high << 32);
}

int MagpieMT19937::numpyChoice(std::span<const double> probs) {
  if (probs.empty()) throw std::invalid_argument("numpyChoice needs at least one probability");
  const int n = static_cast<int>(probs.size());
  std::vector<double> cumulative(probs.size());
  double total = 0.0;
  for (std::size_t i = 0; i < probs.size(); ++i) {
    total += std::max(probs[i], 0.0);
    cumulative[i] = total;
  }
  if (!(total > 0.0)) return n - 1;
  const double target = uniformDouble() * total;
  // Finds the first running total strictly above target, so a zero weight is never chosen. For {0,
  // 0, 1} the totals are {0, 0, 1}, and any target in [0, 1) gives index 2.
  const auto it = std::upper_bound(cumulative.begin(), cumulative.end(), target);
  return std::min(static_cast<int>(it - cumulative.begin()), n - 1);
}

}  // namespace VoxLattice
