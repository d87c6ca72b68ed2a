#include "platform/dsp/Vector.h"

#include <bit>
#include <cstdint>
#include <limits>

namespace platform::dsp {

void multiply(const float* a, const float* b, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * b[i];
}

float dot(const float* a, const float* b, std::size_t n) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

namespace {

// ln(x) for one value, branch-free so that the loops below vectorise: x = m * 2^e with
// m in [sqrt(0.5), sqrt(2)), then ln(1 + f) by the classic single-precision minimax
// polynomial and ln(2) split in two parts for accuracy.
inline float logOne(float x) {
  constexpr float kMinNormal = std::numeric_limits<float>::min();
  const bool tiny = x < kMinNormal;
  const float scaled = tiny ? x * 8388608.0f : x;  // 2^23 lifts subnormals into range
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(scaled);
  int e = static_cast<int>((bits >> 23) & 0xffu) - 126 - (tiny ? 23 : 0);
  float m = std::bit_cast<float>((bits & 0x007fffffu) | 0x3f000000u);  // [0.5, 1)
  const bool low = m < 0.70710678f;
  e -= low ? 1 : 0;
  m = low ? m + m - 1.0f : m - 1.0f;
  const float z = m * m;
  float y = 7.0376836292e-2f;
  y = y * m - 1.1514610310e-1f;
  y = y * m + 1.1676998740e-1f;
  y = y * m - 1.2420140846e-1f;
  y = y * m + 1.4249322787e-1f;
  y = y * m - 1.6668057665e-1f;
  y = y * m + 2.0000714765e-1f;
  y = y * m - 2.4999993993e-1f;
  y = y * m + 3.3333331174e-1f;
  y = y * m * z;
  const float fe = static_cast<float>(e);
  y += -2.12194440e-4f * fe;
  y += -0.5f * z;
  float r = m + y + 0.693359375f * fe;
  r = x == std::numeric_limits<float>::infinity() ? x : r;
  r = x == 0.0f ? -std::numeric_limits<float>::infinity() : r;
  r = (x < 0.0f || x != x) ? std::numeric_limits<float>::quiet_NaN() : r;
  return r;
}

}  // namespace

void naturalLog(const float* in, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = logOne(in[i]);
}

void logAddFloor(const float* in, float floor, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = logOne(in[i] + floor);
}

void logMaxFloor(const float* in, float floor, float* out, std::size_t n) {
  // A NaN input stays NaN, as max(NaN, floor) would not hide a broken value.
  for (std::size_t i = 0; i < n; ++i) out[i] = logOne(in[i] > floor || in[i] != in[i] ? in[i] : floor);
}

}  // namespace platform::dsp
