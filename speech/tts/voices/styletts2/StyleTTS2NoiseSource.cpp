/*
 * Draws normal values from a single 64-bit counter, its only state. Each call hashes two counter
 * positions into uniform doubles and turns them into one Gaussian.
 */
#include "speech/tts/voices/styletts2/StyleTTS2NoiseSource.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace VoxLattice {
namespace {

constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;

std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Keeps the top 53 bits, so the result lies in [0, 1) in steps of 2^-53, and 0 itself is possible.
double unit(std::uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1.0p-53; }

}  // namespace

StyleTTS2NoiseSource::StyleTTS2NoiseSource(std::uint64_t seed) : state_(seed == 0 ? 0xdeadbeefcafebabeULL : seed) {}

float StyleTTS2NoiseSource::nextGaussian() {
  double u1 = unit(mix(state_ + kGolden));
  // Each call moves the counter two steps: u1 hashes the first position and u2 the second.
  state_ += 2 * kGolden;
  double u2 = unit(mix(state_));
  constexpr double smallest = std::numeric_limits<double>::min();
  // A zero draw would make log(u1) minus infinity. The smallest positive double keeps r finite.
  if (!(u1 > 0.0)) u1 = smallest;
  if (!(u2 > 0.0)) u2 = smallest;
  const double r = std::sqrt(-2.0 * std::log(u1));
  return static_cast<float>(r * std::cos(2.0 * std::numbers::pi * u2));
}

std::vector<float> StyleTTS2NoiseSource::nextGaussianArray(int count) {
  if (count < 0) throw std::invalid_argument("nextGaussianArray: negative count");
  std::vector<float> values;
  // A non-negative count was checked above, so the cast cannot wrap.
  values.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) values.push_back(nextGaussian());
  return values;
}

}  // namespace VoxLattice
