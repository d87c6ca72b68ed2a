#pragma once
// Element-wise math over contiguous float arrays, vectorised for the CPU at hand: the
// same loops are built for AVX-512 (x86-64-v4), AVX2 with FMA (x86-64-v3) and the
// baseline x86-64, and the best level the CPU supports is chosen once, at the first
// call. VOXL_MAX_CPU_ISA=AVX2 (or AVX512) caps the level; unset, the best is used.
//
//   platform::dsp::sigmoid(logits, probabilities, n);
//   platform::dsp::softmaxRows(scores, scores, rows, columns, false);
//
// Accuracy, against the correctly rounded result: exp, sigmoid, tanh and swish within a
// few units in the last place (relative error below 3e-7), erf within 1e-6 relative; the
// Gelus within 2e-6 relative for x >= -4. Further into their negative tail the float
// rounding of an exponent's argument is magnified (about 1e-5 relative at x = -10, where
// the values are below 1e-14); the absolute error there stays below 3e-8. Overflow,
// underflow, NaN and infinities come out as the C library gives them (exp(-inf) = 0,
// exp(+inf) = +inf, sigmoid(-inf) = 0, ...). Every output may alias its input.

#include <cstddef>
#include <cstdint>

namespace platform::dsp {

enum class CpuLevel { baseline, avx2, avx512 };

const char* nameOf(CpuLevel level);
// The best level this CPU supports.
CpuLevel supportedCpuLevel();
// The level in use: the supported one capped by VOXL_MAX_CPU_ISA, read once.
CpuLevel activeCpuLevel();
// Switches the level (capped at the supported one) and returns the previous one; for
// tests and benchmarks, which compare the levels. Not for use while other threads call
// the functions below.
CpuLevel useCpuLevel(CpuLevel level);

void exp(const float* in, float* out, std::size_t n);
// 1 / (1 + e^-x).
void sigmoid(const float* in, float* out, std::size_t n);
void tanh(const float* in, float* out, std::size_t n);
void erf(const float* in, float* out, std::size_t n);
// x * sigmoid(x).
void swish(const float* in, float* out, std::size_t n);
void relu(const float* in, float* out, std::size_t n);
// x * (1 + erf(x / sqrt 2)) / 2.
void gelu(const float* in, float* out, std::size_t n);
// x * (1 + tanh(sqrt(2 / pi) * (x + 0.044715 x^3))) / 2.
void geluTanh(const float* in, float* out, std::size_t n);

enum class BinaryOp { add, subtract, multiply, divide };
// out[i] = a[i] op b[i].
void binary(BinaryOp op, const float* a, const float* b, float* out, std::size_t n);
// out[i] = a[i] op b (bFirst false) or b op a[i] (bFirst true).
void binaryScalar(BinaryOp op, const float* a, float b, bool bFirst, float* out, std::size_t n);

// Softmax (or, with `logarithm`, its logarithm) of each of `rows` rows of n values.
void softmaxRows(const float* in, float* out, std::size_t rows, std::size_t n, bool logarithm);

// Layer normalisation of `rows` rows of n values: y = (x - mean) / sqrt(variance +
// epsilon) * scale + bias (bias may be null). mean and invStdDev, when not null, receive
// one value per row. With `residual` (not null), x is first replaced by x + residual,
// where residual is a whole array like x (residualRow false) or one row of n values
// added to every row (residualRow true); `sum`, when not null, receives that x.
struct LayerNormRows {
  const float* x = nullptr;
  const float* residual = nullptr;
  bool residualRow = false;
  const float* scale = nullptr;
  const float* bias = nullptr;
  float epsilon = 1e-5f;
  float* y = nullptr;
  float* sum = nullptr;
  float* mean = nullptr;
  float* invStdDev = nullptr;
};
void layerNormRows(const LayerNormRows& job, std::size_t rows, std::size_t n);

// IEEE half precision, round to nearest even (NaN stays NaN, overflow gives infinity).
void floatToHalf(const float* in, std::uint16_t* out, std::size_t n);
void halfToFloat(const std::uint16_t* in, float* out, std::size_t n);

// One row times a matrix: y[n] = x[k] W[k, n], W row-major with rows ldw >= n apart (with
// `accumulate`, y += x W). For the single-row products of a decoding step, where reading
// the weights is all the time there is: it streams W at about twice the rate of OpenBLAS's
// sgemv when rows are short (512 columns), and at the same rate when they are long.
// Weights small enough to stay in the cache (512 KiB) go to OpenBLAS's sgemv, faster on
// cached data. y must not overlap x or W.
void rowTimesMatrix(const float* x, const float* w, std::size_t k, std::size_t n, std::size_t ldw, float* y,
                    bool accumulate = false);

}  // namespace platform::dsp
