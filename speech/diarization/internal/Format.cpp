/*
 * Turns numbers into log text: floats in the std::to_chars shortest form, with fixed names for
 * not-a-number and the infinities, and doubles in printf fixed notation.
 */
#include "speech/diarization/internal/Format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace VoxLattice::internal {

std::string formatFloat(float value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  // to_chars writes 4.0f as "4"; ".0" is appended only when the text holds neither a '.' nor an
  // exponent.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string formatFixed(double value, int digits) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  return buffer;
}

}  // namespace VoxLattice::internal
