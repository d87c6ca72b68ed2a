#include "platform/dsp/Vector.h"

#include "platform/dsp/TargetClones.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace platform::dsp {

VOXL_CLONES_V3 void multiply(const float* a, const float* b, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * b[i];
}

VOXL_CLONES_V3 float dot(const float* a, const float* b, std::size_t n) {
  // Eight running sums, so the products add up in vector lanes instead of one long
  // chain of dependent additions.
  float lanes[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t j = 0; j < 8; ++j) lanes[j] += a[i + j] * b[i + j];
  }
  float tail = 0.0f;
  for (; i < n; ++i) tail += a[i] * b[i];
  return ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7])) + tail;
}

namespace {

// ln(x) for one value, free of branches so that the loops below vectorise: x = m * 2^e
// with m in [sqrt(0.5), sqrt(2)), then ln(1 + f) by the classic single-precision minimax
// polynomial, and ln(2) split in two parts for accuracy. Special values are patched
// in at the end with selects.
[[gnu::always_inline]] inline float logOne(float x) {
  constexpr float kMinNormal = std::numeric_limits<float>::min();
  const std::int32_t tiny = -static_cast<std::int32_t>(x < kMinNormal);  // all ones when subnormal
  const float scaled = x * std::bit_cast<float>((std::bit_cast<std::int32_t>(8388608.0f) & tiny) |
                                                (std::bit_cast<std::int32_t>(1.0f) & ~tiny));  // 2^23 lifts subnormals
  const std::int32_t bits = std::bit_cast<std::int32_t>(scaled);
  std::int32_t e = ((bits >> 23) & 0xff) - 126 - (tiny & 23);
  float m = std::bit_cast<float>((bits & 0x007fffff) | 0x3f000000);  // [0.5, 1)
  const std::int32_t low = -static_cast<std::int32_t>(m < 0.70710678f);
  e += low;                                                                   // low is 0 or -1
  m = m - 1.0f + std::bit_cast<float>(std::bit_cast<std::int32_t>(m) & low);  // 2m - 1 when low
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
  const auto fe = static_cast<float>(e);
  y += -2.12194440e-4f * fe;
  y += -0.5f * z;
  const float r = m + y + 0.693359375f * fe;
  // +inf stays +inf, 0 gives -inf, negative and NaN give NaN.
  const std::int32_t isInf = -static_cast<std::int32_t>(x == std::numeric_limits<float>::infinity());
  const std::int32_t isZero = -static_cast<std::int32_t>(x == 0.0f);
  const std::int32_t isNaN = -static_cast<std::int32_t>(!(x >= 0.0f));
  std::int32_t out = std::bit_cast<std::int32_t>(r);
  out = (out & ~isInf) | (std::bit_cast<std::int32_t>(x) & isInf);
  out = (out & ~isZero) | (std::bit_cast<std::int32_t>(-std::numeric_limits<float>::infinity()) & isZero);
  out = (out & ~isNaN) | (std::bit_cast<std::int32_t>(std::numeric_limits<float>::quiet_NaN()) & isNaN);
  return std::bit_cast<float>(out);
}

}  // namespace

VOXL_CLONES_V3 void naturalLog(const float* in, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = logOne(in[i]);
}

VOXL_CLONES_V3 void logAddFloor(const float* in, float floor, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = logOne(in[i] + floor);
}

VOXL_CLONES_V3 void logMaxFloor(const float* in, float floor, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const float v = in[i];
    out[i] = logOne(std::max(v, floor));  // (v < floor ? floor : v): a NaN stays NaN
  }
}

namespace {

// Blocks of eight keep their sums in one vector register (two on the baseline).
using Float8 = float __attribute__((vector_size(32)));

[[gnu::always_inline]] inline void bandedTimesBlock8(const float* matrix, std::size_t rowStride, const int* rowBegin,
                                                     const int* rowEnd, std::size_t rows, const float* vectors,
                                                     float* out, std::size_t outStride) {
  for (std::size_t r = 0; r < rows; ++r) {
    Float8 sum = {};
    const float* row = matrix + r * rowStride;
    for (int k = rowBegin[r]; k < rowEnd[r]; ++k) {
      Float8 v;
      std::memcpy(&v, vectors + static_cast<std::size_t>(k) * 8, sizeof v);
      sum += row[k] * v;
    }
    std::memcpy(out + r * outStride, &sum, sizeof sum);
  }
}

}  // namespace

VOXL_CLONES_V3 void bandedTimesBlock(const float* matrix, std::size_t rowStride, const int* rowBegin, const int* rowEnd,
                                     std::size_t rows, const float* vectors, std::size_t lanes, float* out,
                                     std::size_t outStride) {
  if (lanes == 8) return bandedTimesBlock8(matrix, rowStride, rowBegin, rowEnd, rows, vectors, out, outStride);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t l = 0; l < lanes; ++l) out[r * outStride + l] = 0.0f;
    const float* row = matrix + r * rowStride;
    for (int k = rowBegin[r]; k < rowEnd[r]; ++k) {
      const float w = row[k];
      const float* v = vectors + static_cast<std::size_t>(k) * lanes;
      for (std::size_t l = 0; l < lanes; ++l) out[r * outStride + l] += w * v[l];
    }
  }
}

namespace {

// Eight rows at a time: eight independent sums in flight hide the latency of the chained
// fused multiply-adds, and each sum still runs over k in order.
[[gnu::always_inline]] inline void squaredDistances8(const double* x, const double* const* rows, std::size_t d,
                                                     double* out) {
  double sums[8] = {};
  const double* r[8];
  for (std::size_t l = 0; l < 8; ++l) r[l] = rows[l];
  for (std::size_t k = 0; k < d; ++k) {
    const double xk = x[k];
    for (std::size_t l = 0; l < 8; ++l) {
      const double diff = xk - r[l][k];
      sums[l] = std::fma(diff, diff, sums[l]);
    }
  }
  for (std::size_t l = 0; l < 8; ++l) out[l] = sums[l];
}

// The four lanes of one block as one value; element-wise std::fma on it becomes one
// vector fused multiply-add where the target has one.
typedef double Lanes4 __attribute__((vector_size(32)));

[[gnu::always_inline]] inline void fusedSquareAdd(const Lanes4& diff, Lanes4& sum) {
  for (int l = 0; l < 4; ++l) sum[l] = std::fma(diff[l], diff[l], sum[l]);
}

// kBlocks interleaved blocks at a time: every element load serves four lanes, and with
// eight blocks eight independent sums cover the latency of the chained multiply-adds.
template <std::size_t kBlocks>
[[gnu::always_inline]] inline void squaredDistanceBlocks(const double* x, const double* const* blocks, std::size_t d,
                                                         double* out) {
  Lanes4 sums[kBlocks];
  const double* b[kBlocks];
  for (std::size_t j = 0; j < kBlocks; ++j) {
    sums[j] = Lanes4{0.0, 0.0, 0.0, 0.0};
    b[j] = blocks[j];
  }
  for (std::size_t k = 0; k < d; ++k) {
    const Lanes4 xk = {x[k], x[k], x[k], x[k]};
    for (std::size_t j = 0; j < kBlocks; ++j) {
      Lanes4 v;
      std::memcpy(&v, b[j] + 4 * k, sizeof v);
      fusedSquareAdd(xk - v, sums[j]);
    }
  }
  for (std::size_t j = 0; j < kBlocks; ++j) std::memcpy(out + 4 * j, &sums[j], sizeof sums[j]);
}

}  // namespace

VOXL_CLONES_V3 void squaredDistancesFusedBlocks(const double* x, const double* const* blocks, std::size_t blockCount,
                                                std::size_t d, double* out) {
  std::size_t j = 0;
  for (; j + 8 <= blockCount; j += 8) squaredDistanceBlocks<8>(x, blocks + j, d, out + 4 * j);
  for (; j + 4 <= blockCount; j += 4) squaredDistanceBlocks<4>(x, blocks + j, d, out + 4 * j);
  for (; j < blockCount; ++j) squaredDistanceBlocks<1>(x, blocks + j, d, out + 4 * j);
}

VOXL_CLONES_V3 void squaredDistancesFused(const double* x, const double* const* rows, std::size_t count, std::size_t d,
                                          double* out) {
  std::size_t r = 0;
  for (; r + 8 <= count; r += 8) squaredDistances8(x, rows + r, d, out + r);
  for (; r < count; ++r) {
    double sum = 0.0;
    for (std::size_t k = 0; k < d; ++k) {
      const double diff = x[k] - rows[r][k];
      sum = std::fma(diff, diff, sum);
    }
    out[r] = sum;
  }
}

}  // namespace platform::dsp
