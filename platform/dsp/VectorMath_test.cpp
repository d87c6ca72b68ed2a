/*
 * Runs each vector-math function at every level the CPU supports, forcing the level through
 * useCpuLevel and restoring it. Unary functions are compared with double library references over
 * the whole float range, binary operators and half conversions bit for bit, and softmax,
 * row-times-matrix and layer normalisation with double computations. The last test checks the
 * level against VOXL_MAX_CPU_ISA.
 */
#include "platform/dsp/VectorMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace platform::dsp {
namespace {

// Runs `body` once at every level the CPU supports, the level forced, and restores the
// level in use afterwards.
template <typename Body>
void atEveryLevel(Body body) {
  // Saved first, so later tests keep their level instead of the last one forced here.
  const CpuLevel before = activeCpuLevel();
  for (CpuLevel level : {CpuLevel::baseline, CpuLevel::avx2, CpuLevel::avx512}) {
    // useCpuLevel would cap an unsupported level down, rerunning a lower level under the wrong
    // trace name; skipping avoids that.
    if (static_cast<int>(level) > static_cast<int>(supportedCpuLevel())) continue;
    useCpuLevel(level);
    SCOPED_TRACE(nameOf(level));
    body();
  }
  useCpuLevel(before);
}

// Values across the whole float range: the special ones, subnormals, the edges of exp's
// range, and a dense sweep where the functions bend.
std::vector<float> probeValues() {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> v{0.0f,     -0.0f,    inf,       -inf,     std::numeric_limits<float>::quiet_NaN(),
                       1e-45f,   -1e-45f,  1e-40f,    -1e-40f,  1.17549435e-38f,
                       88.7f,    88.73f,   89.5f,     -87.3f,   -88.0f,
                       -100.0f,  -103.9f,  -104.0f,   -110.0f,  1e30f,
                       -1e30f,   3.4e38f,  -3.4e38f,  0.39999f, 0.40001f,
                       0.70710f, 1.41421f, -1.41422f, 1.0f,     -1.0f};
  // The step is 5/256, and every point is a multiple of it small enough to be exact in float: 3073
  // points from -30 to 30.
  for (float x = -30.0f; x <= 30.0f; x += 0.01953125f) v.push_back(x);
  // Steps of a factor 3.7 from 1e-30 to 1e30 give about 106 magnitudes, each with both signs.
  for (float x = 1e-30f; x < 1e30f; x *= 3.7f) {
    v.push_back(x);
    v.push_back(-x);
  }
  std::mt19937 random(7);
  std::uniform_real_distribution<float> wide(-120.0f, 120.0f);
  for (int i = 0; i < 4000; ++i) v.push_back(wide(random));
  return v;
}

// For negative x the second form keeps the tail: at x = -800, 1/(1 + exp(800)) becomes 1/inf = 0,
// while exp(-800)/(1 + exp(-800)) keeps a value.
double sigmoidRef(double x) { return x >= 0 ? 1 / (1 + std::exp(-x)) : std::exp(x) / (1 + std::exp(x)); }

// Equal as floats: both NaN, the same infinity, or within `relative` of the double
// reference (plus a little absolute room below the normal range).
::testing::AssertionResult close(float got, double want, double relative) {
  if (std::isnan(want))
    return std::isnan(got) ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << got << " is not NaN";
  // Rounding want to float shows whether the true result lies past float's range; if it does, the
  // function must give that infinity exactly.
  const double wantFloat = static_cast<float>(want);  // the correctly rounded result (infinite past the range)
  if (std::isinf(wantFloat))
    return got == wantFloat ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << got << " for " << want;
  // The error is measured against the double value itself, and 1e-40 gives a little absolute room
  // for results in float's subnormal range.
  if (std::fabs(got - want) <= relative * std::fabs(want) + 1e-40) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << got << " for " << want << " (relative error "
                                       << std::fabs(got - want) / std::fabs(want) << ")";
}

TEST(VectorMath, unaryFunctionsMatchTheDoubleLibraryOverTheWholeRange) {
  struct Case {
    const char* name;
    void (*function)(const float*, float*, std::size_t);
    double (*reference)(double);
    double relative;
    // How much the float rounding of the function's own intermediate arguments is
    // magnified at x (1 when it is not): Gelu's negative tail is exp of a large
    // computed argument, and the tail values (below 1e-10) lose relative accuracy.
    double (*magnified)(double x) = nullptr;
  };
  // relu's relative tolerance 0 demands exact results. The magnified slack multiplies the
  // tolerance: gelu at x = -10 allows 2e-6 × 101. geluTanh's reference uses x·sigmoid(2z), which
  // equals x(1 + tanh z)/2.
  const Case cases[] = {
      {"exp", exp, [](double x) { return std::exp(x); }, 3e-7},
      {"sigmoid", sigmoid, sigmoidRef, 3e-7},
      {"tanh", tanh, [](double x) { return std::tanh(x); }, 3e-7},
      {"erf", erf, [](double x) { return std::erf(x); }, 1e-6},
      {"swish", swish, [](double x) { return x * sigmoidRef(x); }, 3e-7},
      {"relu", relu, [](double x) { return x > 0 ? x : 0.0; }, 0},
      {"gelu", gelu, [](double x) { return 0.5 * x * std::erfc(-x / std::sqrt(2.0)); }, 2e-6,
       [](double x) { return 1 + x * x; }},
      {"geluTanh", geluTanh,
       [](double x) { return x * sigmoidRef(2 * std::sqrt(2 / M_PI) * (x + 0.044715 * x * x * x)); }, 3e-7,
       [](double x) { return 1 + std::fabs(1.6 * (x + 0.044715 * x * x * x)); }},
  };
  const std::vector<float> in = probeValues();
  atEveryLevel([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<float> out(in.size());
      c.function(in.data(), out.data(), in.size());
      int failures = 0;
      // The loop stops after five failures per function, so one broken function does not flood the
      // log.
      for (std::size_t i = 0; i < in.size() && failures < 5; ++i) {
        // Non-finite inputs keep slack 1, since both slack functions give infinity or NaN there.
        const double slack = c.magnified && std::isfinite(in[i]) ? c.magnified(in[i]) : 1.0;
        const auto result = close(out[i], c.reference(in[i]), c.relative * slack);
        if (!result) ++failures;
        EXPECT_TRUE(result) << "x = " << in[i];
      }
      // In place gives the same values.
      std::vector<float> same = in;
      c.function(same.data(), same.data(), same.size());
      // memcmp compares bits, so even NaN outputs must match the out-of-place run exactly.
      EXPECT_EQ(0, std::memcmp(same.data(), out.data(), out.size() * sizeof(float)));
    }
  });
}

TEST(VectorMath, binaryOperatorsAreExactAtEveryLevel) {
  std::mt19937 random(3);
  std::uniform_real_distribution<float> d(-10.0f, 10.0f);
  // 1003 is not a multiple of 8 or 16, so loops over vectors of those widths end with a remainder.
  std::vector<float> a(1003), b(1003);
  for (auto& v : a) v = d(random);
  for (auto& v : b) v = d(random);
  b[5] = 0.0f;  // division by zero gives an infinity
  struct Case {
    BinaryOp op;
    float (*scalar)(float, float);
  };
  const Case cases[] = {{BinaryOp::add, [](float x, float y) { return x + y; }},
                        {BinaryOp::subtract, [](float x, float y) { return x - y; }},
                        {BinaryOp::multiply, [](float x, float y) { return x * y; }},
                        {BinaryOp::divide, [](float x, float y) { return x / y; }}};
  atEveryLevel([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(static_cast<int>(c.op));
      std::vector<float> out(a.size()), left(a.size()), right(a.size());
      binary(c.op, a.data(), b.data(), out.data(), a.size());
      // Both operand orders matter for subtract and divide: with a[i] = 2, left gives 2 - 1.75 =
      // 0.25 and right 1.75 - 2 = -0.25.
      binaryScalar(c.op, a.data(), 1.75f, false, left.data(), a.size());
      binaryScalar(c.op, a.data(), 1.75f, true, right.data(), a.size());
      for (std::size_t i = 0; i < a.size(); ++i) {
        // Exact equality: each level must round every element as one scalar float operation does.
        EXPECT_EQ(out[i], c.scalar(a[i], b[i])) << i;
        EXPECT_EQ(left[i], c.scalar(a[i], 1.75f)) << i;
        EXPECT_EQ(right[i], c.scalar(1.75f, a[i])) << i;
      }
    }
  });
}

TEST(VectorMath, softmaxRowsMatchDouble) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> row;
  };
  const Case cases[] = {
      {"one value", {3.0f}},
      {"large values (shifted by the maximum)", {1000.0f, 1001.0f, 999.0f, 1000.5f}},
      {"a masked position", {0.5f, -inf, 2.0f, -1.0f, 0.25f}},
      {"spread past exp's range", {-200.0f, 0.0f, 50.0f, 49.0f, -30.0f, 10.0f, 1.0f, 2.0f, 3.0f}},
  };
  atEveryLevel([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      for (bool logarithm : {false, true}) {
        // Two copies of the row, so the second row checks the stride.
        std::vector<float> in = c.row;
        in.insert(in.end(), c.row.begin(), c.row.end());
        std::vector<float> out(in.size());
        softmaxRows(in.data(), out.data(), 2, c.row.size(), logarithm);
        double m = -INFINITY, sum = 0;
        // The reference shifts by the row maximum m, since exp(1000) would overflow even in
        // double.
        for (float v : c.row) m = std::max<double>(m, v);
        for (float v : c.row) sum += std::exp(v - m);
        for (std::size_t i = 0; i < in.size(); ++i) {
          const double x = in[i];
          // For the masked -inf entry the log value is -inf and is compared exactly; the plain
          // value is 0 and is checked with the tolerance.
          const double want = logarithm ? x - m - std::log(sum) : std::exp(x - m) / sum;
          if (std::isinf(want)) {
            EXPECT_EQ(out[i], want) << i;
          } else {
            // Absolute 1e-6 for values up to 1, relative beyond: a probability of about exp(-250)
            // only has to be near zero, while its log near -250 must be within about 2.5e-4.
            EXPECT_NEAR(out[i], want, 1e-6 * std::max(1.0, std::fabs(want))) << i << (logarithm ? " log" : "");
          }
        }
      }
    }
  });
}

TEST(VectorMath, rowTimesMatrixMatchesDouble) {
  struct Case {
    const char* name;
    std::size_t k, n, ldw;
  };
  // Against the 512 KiB bound: the first two cases and 64 × 512 go to sgemv, while 301 × 512, 512
  // × 512 and 40 × 8198 use the table's loop, as does k = 0.
  const Case cases[] = {
      {"fewer rows than the four runs", 3, 5, 5},
      {"rows not a multiple of four, short rows", 514, 19, 19},
      {"rows further apart than they are long", 64, 40, 512},
      {"the same, more than stays in the cache", 301, 40, 512},
      {"a decoder's projection", 512, 512, 512},
      {"more columns than one block", 40, 8198, 8198},
      {"no rows", 0, 7, 7},
  };
  atEveryLevel([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Reseeded per case, so every level gets the same x, W and starting y.
      std::mt19937 random(3);
      std::normal_distribution<float> d(0.0f, 1.0f);
      std::vector<float> x(c.k), w(c.k * c.ldw), start(c.n);
      for (auto& v : x) v = d(random);
      for (auto& v : w) v = d(random);
      for (auto& v : start) v = d(random);
      for (bool accumulate : {false, true}) {
        std::vector<float> y = start;
        rowTimesMatrix(x.data(), w.data(), c.k, c.n, c.ldw, y.data(), accumulate);
        for (std::size_t j = 0; j < c.n; ++j) {
          // scale sums the absolute products, so the bound follows the size of the terms even
          // where they cancel to a small result.
          double want = accumulate ? start[j] : 0.0, scale = std::fabs(want);
          for (std::size_t r = 0; r < c.k; ++r) {
            want += static_cast<double>(x[r]) * w[r * c.ldw + j];
            scale += std::fabs(static_cast<double>(x[r]) * w[r * c.ldw + j]);
          }
          // On failure ASSERT leaves only the lambda: the remaining levels still run and
          // atEveryLevel still restores the level.
          ASSERT_NEAR(y[j], want, 1e-6 * scale + 1e-30) << j << (accumulate ? " accumulating" : "");
        }
      }
    }
  });
}

TEST(VectorMath, layerNormRowsMatchDoubleWithAndWithoutAResidual) {
  const std::size_t rows = 3, n = 517;
  std::mt19937 random(11);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> x(rows * n), full(rows * n), row(n), scale(n), bias(n);
  // Values near 300 with variance near 1: a variance taken as the mean of squares (about 90000)
  // minus the squared mean would lose about five of float's seven digits.
  for (auto& v : x) v = 300.0f + d(random);  // a large common offset tests the variance
  for (auto& v : full) v = d(random);
  for (auto& v : row) v = d(random);
  for (auto& v : scale) v = 1.0f + 0.1f * d(random);
  for (auto& v : bias) v = d(random);
  struct Case {
    const char* name;
    const float* residual;
    bool residualRow;
    bool withBias;
    bool wantSum;
  };
  const Case cases[] = {{"plain", nullptr, false, true, false},
                        {"no bias", nullptr, false, false, false},
                        {"residual array, sum kept", full.data(), false, true, true},
                        {"residual row, sum not kept", row.data(), true, true, false}};
  atEveryLevel([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<float> y(rows * n), sum(rows * n), mean(rows), inv(rows);
      LayerNormRows job;
      job.x = x.data();
      job.residual = c.residual;
      job.residualRow = c.residualRow;
      job.scale = scale.data();
      job.bias = c.withBias ? bias.data() : nullptr;
      job.epsilon = 1e-5f;
      job.y = y.data();
      job.sum = c.wantSum ? sum.data() : nullptr;
      job.mean = mean.data();
      job.invStdDev = inv.data();
      layerNormRows(job, rows, n);
      for (std::size_t r = 0; r < rows; ++r) {
        std::vector<double> v(n);
        double m = 0, sq = 0;
        for (std::size_t i = 0; i < n; ++i) {
          float s = x[r * n + i];
          // A residual row adds its element i to every row; a full residual uses the same index as
          // x.
          if (c.residual) s += c.residual[c.residualRow ? i : r * n + i];
          v[i] = s;
          m += s;
          if (c.wantSum) {
            // Exact: the stored sum must be the same single float addition as s.
            EXPECT_EQ(sum[r * n + i], s);
          }
        }
        m /= n;
        for (double e : v) sq += (e - m) * (e - m);
        const double invStd = 1 / std::sqrt(sq / n + 1e-5);
        EXPECT_NEAR(mean[r], m, 1e-6 * std::fabs(m));
        EXPECT_NEAR(inv[r], invStd, 1e-4 * invStd);
        for (std::size_t i = 0; i < n; ++i) {
          const double want = (v[i] - m) * invStd * scale[i] + (c.withBias ? bias[i] : 0.0);
          EXPECT_NEAR(y[r * n + i], want, 2e-5) << r << ", " << i;
        }
      }
    }
  });
}

// Half precision by its definition, through double: the references for the conversions.
double halfValue(std::uint16_t h) {
  const int e = (h >> 10) & 31, m = h & 1023;
  const double sign = (h & 0x8000) ? -1 : 1;
  if (e == 31) return m ? std::numeric_limits<double>::quiet_NaN() : sign * INFINITY;
  // Subnormals are m·2^-24 and normals (1024 + m)·2^(e-25): 0x3c00 has e = 15, m = 0 and gives
  // 1024·2^-10 = 1.
  return sign * (e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25));
}

std::uint16_t nearestHalf(float f) {  // f is not NaN; ties to even (nearbyint's default)
  const int sign = std::signbit(f) ? 0x8000 : 0;
  const double a = std::fabs(static_cast<double>(f));
  if (std::isinf(a)) return static_cast<std::uint16_t>(sign | 0x7c00);
  // Below 2^-14, the smallest normal half, the value is counted in steps of 2^-24; a count that
  // rounds up to 1024 sets exponent 1 with mantissa 0, exactly 2^-14.
  if (a < std::ldexp(1.0, -14))
    return static_cast<std::uint16_t>(sign | static_cast<int>(std::nearbyint(std::ldexp(a, 24))));
  int e = 0;
  std::frexp(a, &e);  // a in [2^(e-1), 2^e): 10 bits below the leading one
  // q is frexp's fraction times 2^11, in [1024, 2048]. For 65520, e = 16 and nearbyint(2047.5) =
  // 2048 by ties to even, so the carry gives q = 1024 and exponent 31, which returns infinity.
  double q = std::nearbyint(std::ldexp(a, 11 - e));
  int exponent = e - 1 + 15;
  if (q == 2048) q = 1024, ++exponent;
  if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7c00);
  // 65504 gives q = 2047, exponent 30 and 0x7bff; 1.00048828125 gives e = 1, q = nearbyint(1024.5)
  // = 1024, hence 0x3c00, which is 1.0.
  return static_cast<std::uint16_t>(sign | (exponent << 10) | (static_cast<int>(q) - 1024));
}

TEST(VectorMath, halfConversionsRoundToNearestEven) {
  // Every half converts exactly; floats (a sample of every bit pattern, and the
  // rounding edges) round to the nearest half, ties to even.
  std::vector<std::uint16_t> halves(65536);
  for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<std::uint16_t>(i);
  std::vector<float> floats;
  // A step of 65521 across all 2^32 patterns gives 65552 floats whose low bits vary, NaN patterns
  // among them.
  for (std::uint64_t u = 0; u < (1ull << 32); u += 65521) floats.push_back(std::bit_cast<float>(std::uint32_t(u)));
  for (float f : {65504.0f, 65519.99f, 65520.0f, 6.1035156e-05f, 6.09755516e-05f, 2.98023224e-08f, 2.98023259e-08f,
                  1e-8f, -0.0f, 1.00048828125f, 1.00146484375f})
    floats.push_back(f), floats.push_back(-f);
  atEveryLevel([&] {
    std::vector<float> wide(halves.size());
    halfToFloat(halves.data(), wide.data(), halves.size());
    for (std::size_t i = 0; i < halves.size(); ++i) {
      // The double value of every half is exact in float, so the widened result must match bit for
      // bit, sign of zero included.
      const auto want = static_cast<float>(halfValue(halves[i]));
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(wide[i])) << i;
      } else {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(wide[i]), std::bit_cast<std::uint32_t>(want)) << i;
      }
    }
    std::vector<std::uint16_t> narrow(floats.size());
    floatToHalf(floats.data(), narrow.data(), floats.size());
    for (std::size_t i = 0; i < floats.size(); ++i) {
      const auto want = std::isnan(floats[i]) ? 0 : nearestHalf(floats[i]);
      if (std::isnan(floats[i])) {
        // For NaN only an all-ones exponent and the top mantissa bit are required, that is a quiet
        // NaN of any sign and payload.
        EXPECT_EQ(narrow[i] & 0x7e00, 0x7e00) << floats[i];
      } else {
        EXPECT_EQ(narrow[i], want) << floats[i];
      }
    }
  });
}

// The ctest run with VOXL_MAX_CPU_ISA=AVX2 checks that the cap holds.
TEST(VectorMath, theEnvironmentCapsTheLevel) {
  const char* cap = std::getenv("VOXL_MAX_CPU_ISA");
  if (cap && std::string(cap) == "AVX2") {
    // Under an AVX2 cap the active level must not be avx512, whatever the CPU supports.
    EXPECT_NE(activeCpuLevel(), CpuLevel::avx512);
  }
  // Holds in every run: the environment cap only lowers the level, useCpuLevel caps at support,
  // and atEveryLevel restores the level it found.
  EXPECT_LE(static_cast<int>(activeCpuLevel()), static_cast<int>(supportedCpuLevel()));
}

}  // namespace
}  // namespace platform::dsp
