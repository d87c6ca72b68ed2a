#pragma once
// Number texts of the package's log lines and messages: the shortest text that reads back
// as the same value, always with a fraction part ("44100.0", "2.5", "0.36281179138321995",
// "1e-05" stays "1e-05"), "nan", "inf" and "-inf" for the special values; and printf's
// fixed-point form for statistics.
//
//   logger.info("Resampling " + shortestNumberText(44100.0) + "Hz");   // "44100.0Hz"
//   shortestNumberText(0.1f);                                          // "0.1", not 0.100000001

#include <string>

namespace VoxLattice {

std::string shortestNumberText(double value);
// The float's own shortest form (0.1f gives "0.1"), not its double widening's.
std::string shortestNumberText(float value);
// printf-style "%.<digits>f".
std::string fixedNumberText(double value, int digits);

}  // namespace VoxLattice
