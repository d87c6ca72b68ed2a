#pragma once
// Reproducible "random" numbers for code that takes a random source: a 32-bit linear
// congruential generator giving floats in [0, 1) with 24 bits of precision.
//
//   sampler.sample(..., voxl::testing::seededUniform(7));

#include <cstdint>
#include <functional>

namespace voxl::testing {

// The same sequence for the same seed; each copy of the function carries its own state.
std::function<float()> seededUniform(std::uint32_t seed);

}  // namespace voxl::testing
