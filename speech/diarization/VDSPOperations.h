#pragma once
// Two numeric routines on 32-bit float vectors: scaling to unit length (every stored
// speaker embedding goes through it) and a numerically stable log-sum-exp.
//
//   VDSPOperations::l2Normalize({3, 4});   // {0.6, 0.8}
//   VDSPOperations::logSumExp({0, 0});     // ln 2

#include <span>
#include <vector>

namespace VoxLattice::VDSPOperations {

// v / max(|v|, 1e-12) as a new vector; an empty vector stays empty, zeros stay zeros,
// a not-a-number element makes every element not a number.
std::vector<float> l2Normalize(std::span<const float> values);

// m + ln(sum(exp(v - m))) with m the largest element; negative infinity when empty.
// Infinities are not special-cased: an infinite maximum gives not a number.
float logSumExp(std::span<const float> values);

}  // namespace VoxLattice::VDSPOperations
