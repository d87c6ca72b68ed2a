/*
 * Returns a closure that steps its own captured 32-bit LCG state and scales the top 24 bits into
 * [0, 1).
 */
#include "testing/SeededUniform.h"

namespace voxl::testing {

std::function<float()> seededUniform(std::uint32_t seed) {
  return [state = seed]() mutable {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) * 0x1.0p-24f;
  };
}

}  // namespace voxl::testing
