/*
 * Draws sampling indices from a Mersenne Twister seeded with seedBits of the caller's seed or with
 * 4 bytes from getrandom; numpyChoice binary-searches a scaled uniform draw among running weight
 * totals.
 */
#include "speech/tts/magpie/MagpieSamplerRng.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

namespace VoxLattice {

namespace {
std::uint32_t systemSeed() {
  std::uint32_t seed = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&seed);
  std::size_t filled = 0;
  // getrandom may fill fewer bytes than asked or stop on EINTR, so the loop retries until all 4
  // bytes are filled.
  while (filled < sizeof seed) {
    const ssize_t got = getrandom(bytes + filled, sizeof seed - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
  return seed;
}
}  // namespace

MagpieSamplerRng::MagpieSamplerRng(std::optional<std::uint64_t> seed) : mt_(seed ? seedBits(*seed) : systemSeed()) {}

int MagpieSamplerRng::numpyChoice(std::span<const float> probs) {
  const int n = static_cast<int>(probs.size());
  if (n == 0) return -1;
  std::vector<double> cumulative(probs.size());
  float total = 0.0f;
  for (std::size_t i = 0; i < probs.size(); ++i) {
    total += std::max(probs[i], 0.0f);
    cumulative[i] = static_cast<double>(total);
  }
  if (!(total > 0.0f)) return n - 1;
  const double target = mt_.uniformDouble() * static_cast<double>(total);
  // Weights {0.2, 0.5, 0.3} give totals {0.2, 0.7, 1.0}; a draw of 0.65 lands on index 1, the
  // first total above it.
  const auto it = std::upper_bound(cumulative.begin(), cumulative.end(), target);
  return std::min(static_cast<int>(it - cumulative.begin()), n - 1);
}

}  // namespace VoxLattice
