#pragma once
// Row-major matrix products over OpenBLAS, for code outside platform/ that must not
// include cblas. Sizes are checked against the 32-bit indices the library takes; a size
// that does not fit throws std::length_error before anything is read.
//
//   // C[m x n] = A[m x k] * B[k x n]
//   platform::dsp::sgemm(Transpose::no, Transpose::no, m, n, k, 1.0f, a, k, b, n, 0.0f, c, n);
//   // y[m] = A[m x n] * x[n]
//   platform::dsp::dgemv(Transpose::no, m, n, 1.0, a, n, x, 0.0, y);
//
// Leading dimensions are row strides in elements. Products run on OpenBLAS's own thread
// setting (OPENBLAS_NUM_THREADS).

#include <cstddef>

namespace platform::dsp {

enum class Transpose { no, yes };

// C = alpha * op(A) * op(B) + beta * C, op(A) m x k, op(B) k x n, C m x n.
void sgemm(Transpose transA, Transpose transB, std::size_t m, std::size_t n, std::size_t k, float alpha, const float* a,
           std::size_t lda, const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc);
void dgemm(Transpose transA, Transpose transB, std::size_t m, std::size_t n, std::size_t k, double alpha,
           const double* a, std::size_t lda, const double* b, std::size_t ldb, double beta, double* c, std::size_t ldc);

// y = alpha * op(A) * x + beta * y, A stored m x n (so op(A) is n x m when transposed).
void sgemv(Transpose transA, std::size_t m, std::size_t n, float alpha, const float* a, std::size_t lda, const float* x,
           float beta, float* y);
void dgemv(Transpose transA, std::size_t m, std::size_t n, double alpha, const double* a, std::size_t lda,
           const double* x, double beta, double* y);

}  // namespace platform::dsp
