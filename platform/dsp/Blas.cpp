#include "platform/dsp/Blas.h"

#include <cblas.h>

#include <climits>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace platform::dsp {
namespace {

void checked(std::initializer_list<std::size_t> sizes, const char* routine) {
  for (std::size_t size : sizes) {
    if (size > static_cast<std::size_t>(INT_MAX)) {
      throw std::length_error(std::string(routine) + ": size " + std::to_string(size) +
                              " exceeds the 32-bit limit of the matrix library");
    }
  }
}

// An empty inner dimension leaves only the beta term (the library refuses a zero stride).
template <typename T>
void scaleRows(T* c, std::size_t rows, std::size_t columns, std::size_t stride, T beta) {
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < columns; ++j) c[r * stride + j] = beta == T(0) ? T(0) : c[r * stride + j] * beta;
  }
}

CBLAS_TRANSPOSE toCblas(Transpose t) { return t == Transpose::yes ? CblasTrans : CblasNoTrans; }

blasint i(std::size_t value) { return static_cast<blasint>(value); }

}  // namespace

void sgemm(Transpose transA, Transpose transB, std::size_t m, std::size_t n, std::size_t k, float alpha, const float* a,
           std::size_t lda, const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc) {
  checked({m, n, k, lda, ldb, ldc}, "sgemm");
  if (m == 0 || n == 0) return;
  if (k == 0) return scaleRows(c, m, n, ldc, beta);
  cblas_sgemm(CblasRowMajor, toCblas(transA), toCblas(transB), i(m), i(n), i(k), alpha, a, i(lda), b, i(ldb), beta, c,
              i(ldc));
}

void dgemm(Transpose transA, Transpose transB, std::size_t m, std::size_t n, std::size_t k, double alpha,
           const double* a, std::size_t lda, const double* b, std::size_t ldb, double beta, double* c,
           std::size_t ldc) {
  checked({m, n, k, lda, ldb, ldc}, "dgemm");
  if (m == 0 || n == 0) return;
  if (k == 0) return scaleRows(c, m, n, ldc, beta);
  cblas_dgemm(CblasRowMajor, toCblas(transA), toCblas(transB), i(m), i(n), i(k), alpha, a, i(lda), b, i(ldb), beta, c,
              i(ldc));
}

void sgemv(Transpose transA, std::size_t m, std::size_t n, float alpha, const float* a, std::size_t lda, const float* x,
           float beta, float* y) {
  checked({m, n, lda}, "sgemv");
  const std::size_t outputs = transA == Transpose::yes ? n : m;
  if (m == 0 || n == 0) return scaleRows(y, 1, outputs, outputs, beta);
  cblas_sgemv(CblasRowMajor, toCblas(transA), i(m), i(n), alpha, a, i(lda), x, 1, beta, y, 1);
}

void dgemv(Transpose transA, std::size_t m, std::size_t n, double alpha, const double* a, std::size_t lda,
           const double* x, double beta, double* y) {
  checked({m, n, lda}, "dgemv");
  const std::size_t outputs = transA == Transpose::yes ? n : m;
  if (m == 0 || n == 0) return scaleRows(y, 1, outputs, outputs, beta);
  cblas_dgemv(CblasRowMajor, toCblas(transA), i(m), i(n), alpha, a, i(lda), x, 1, beta, y, 1);
}

}  // namespace platform::dsp
