#include "platform/dsp/Blas.h"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <vector>

namespace platform::dsp {
namespace {

// Row-major reference: C[m x n] = op(A) * op(B).
std::vector<double> reference(bool ta, bool tb, int m, int n, int k, const std::vector<double>& a,
                              const std::vector<double>& b) {
  std::vector<double> c(static_cast<std::size_t>(m * n));
  for (int r = 0; r < m; ++r) {
    for (int j = 0; j < n; ++j) {
      double sum = 0;
      for (int p = 0; p < k; ++p) sum += (ta ? a[p * m + r] : a[r * k + p]) * (tb ? b[j * k + p] : b[p * n + j]);
      c[r * n + j] = sum;
    }
  }
  return c;
}

TEST(Blas, productsMatchARowMajorReferenceForEveryTransposition) {
  const int m = 3, n = 4, k = 5;
  std::vector<double> a(m * k), b(k * n);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = 0.5 * static_cast<double>(i) - 3;
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = 1.0 / (1.0 + static_cast<double>(i));
  for (bool ta : {false, true}) {
    for (bool tb : {false, true}) {
      SCOPED_TRACE(testing::Message() << "transA " << ta << " transB " << tb);
      const auto want = reference(ta, tb, m, n, k, a, b);
      std::vector<double> c(m * n, 1.0);
      dgemm(ta ? Transpose::yes : Transpose::no, tb ? Transpose::yes : Transpose::no, m, n, k, 1.0, a.data(),
            ta ? m : k, b.data(), tb ? k : n, 0.0, c.data(), n);
      std::vector<float> af(a.begin(), a.end()), bf(b.begin(), b.end()), cf(m * n, 1.0f);
      sgemm(ta ? Transpose::yes : Transpose::no, tb ? Transpose::yes : Transpose::no, m, n, k, 1.0f, af.data(),
            ta ? m : k, bf.data(), tb ? k : n, 0.0f, cf.data(), n);
      for (int i = 0; i < m * n; ++i) {
        EXPECT_NEAR(c[i], want[i], 1e-12);
        EXPECT_NEAR(cf[i], want[i], 1e-5);
      }
    }
  }
}

TEST(Blas, matrixVectorProductsAccumulateWithBeta) {
  const std::vector<double> a = {1, 2, 3, 4, 5, 6};  // 2 x 3
  const std::vector<double> x3 = {1, 0, -1}, x2 = {1, 1};
  std::vector<double> y = {10, 20};
  dgemv(Transpose::no, 2, 3, 1.0, a.data(), 3, x3.data(), 1.0, y.data());
  EXPECT_EQ(y, (std::vector<double>{8, 18}));
  std::vector<float> af(a.begin(), a.end()), xf(x2.begin(), x2.end()), yf(3, 0.0f);
  sgemv(Transpose::yes, 2, 3, 2.0f, af.data(), 3, xf.data(), 0.0f, yf.data());
  EXPECT_EQ(yf, (std::vector<float>{10, 14, 18}));
}

TEST(Blas, emptyInnerDimensionLeavesTheBetaTerm) {
  std::vector<double> c = {1, 2, 3, 4};
  dgemm(Transpose::no, Transpose::no, 2, 2, 0, 1.0, nullptr, 0, nullptr, 2, 0.5, c.data(), 2);
  EXPECT_EQ(c, (std::vector<double>{0.5, 1, 1.5, 2}));
}

TEST(Blas, sizesBeyondThirtyTwoBitsAreRefusedBeforeAnyRead) {
  const std::size_t huge = static_cast<std::size_t>(INT_MAX) + 1;
  float f = 0;
  double d = 0;
  EXPECT_THROW(sgemm(Transpose::no, Transpose::no, huge, 1, 1, 1, &f, 1, &f, 1, 0, &f, 1), std::length_error);
  EXPECT_THROW(dgemm(Transpose::no, Transpose::no, 1, 1, 1, 1, &d, huge, &d, 1, 0, &d, 1), std::length_error);
  EXPECT_THROW(sgemv(Transpose::no, 1, huge, 1, &f, huge, &f, 0, &f), std::length_error);
  EXPECT_THROW(dgemv(Transpose::yes, huge, 1, 1, &d, 1, &d, 0, &d), std::length_error);
}

}  // namespace
}  // namespace platform::dsp
