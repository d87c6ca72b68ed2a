#include "speech/foundation/NumberText.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace VoxLattice {
namespace {

template <typename T>
std::string shortest(T value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string shortestNumberText(double value) { return shortest(value); }

std::string shortestNumberText(float value) { return shortest(value); }

std::string fixedNumberText(double value, int digits) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  return buffer;
}

}  // namespace VoxLattice
