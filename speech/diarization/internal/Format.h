#pragma once
// Number texts of the diarization log lines: 32-bit floats in their shortest form
// that reads back to the same value, always with a fraction part (4.0, 2.5, 0.05,
// inf), and fixed-point forms for the statistics line.

#include <string>

namespace VoxLattice::internal {

std::string formatFloat(float value);
// printf-style "%.<digits>f".
std::string formatFixed(double value, int digits);

}  // namespace VoxLattice::internal
