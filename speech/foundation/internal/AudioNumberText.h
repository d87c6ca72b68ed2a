#pragma once
// Numbers in log lines of the audio code, written the way the rest of the package's
// logs write them: the shortest text that reads back as the same double, always with
// a fractional part ("44100.0", "0.36281179138321995").

#include <charconv>
#include <string>

namespace VoxLattice::internal {

inline std::string shortestDouble(double value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  std::string s(text, result.ptr);
  if (s.find_first_of(".eEni") == std::string::npos) s += ".0";
  return s;
}

}  // namespace VoxLattice::internal
