#pragma once
// Vector helpers over contiguous float arrays, written as plain loops the compiler
// turns into SIMD code.
//
//   platform::dsp::multiply(frame, window, frame, 400);
//   platform::dsp::logAddFloor(bands, 5.9604645e-8f, out, 128);   // out = ln(bands + floor)

#include <cstddef>

namespace platform::dsp {

// out[i] = a[i] * b[i]; out may alias a or b.
void multiply(const float* a, const float* b, float* out, std::size_t n);
// Sum of a[i] * b[i], accumulated in order.
float dot(const float* a, const float* b, std::size_t n);
// Natural logarithm of each element, within 2 ulp of the correctly rounded value:
// ln(0) = -inf, ln(negative or NaN) = NaN, ln(+inf) = +inf. out may alias in.
void naturalLog(const float* in, float* out, std::size_t n);
// out[i] = ln(in[i] + floor).
void logAddFloor(const float* in, float floor, float* out, std::size_t n);
// out[i] = ln(max(in[i], floor)).
void logMaxFloor(const float* in, float floor, float* out, std::size_t n);

// A banded matrix times a block of `lanes` vectors: out[r * outStride + l] =
// sum over k in [rowBegin[r], rowEnd[r]) of matrix[r * rowStride + k] * vectors[k * lanes + l],
// the terms added in order of k. The vectors are interleaved (element k of every vector
// side by side), so the lanes are computed together. outStride >= lanes.
void bandedTimesBlock(const float* matrix, std::size_t rowStride, const int* rowBegin, const int* rowEnd,
                      std::size_t rows, const float* vectors, std::size_t lanes, float* out, std::size_t outStride);

// Squared Euclidean distances from x to `count` rows of d doubles each: out[r] = the sum
// over k = 0 ... d-1 of (x[k] - rows[r][k])^2, every term added to the running sum (from
// 0, in order of k) with one fused multiply-add. Each result is bit for bit that scalar
// loop's; the rows are computed side by side in vector lanes.
void squaredDistancesFused(const double* x, const double* const* rows, std::size_t count, std::size_t d, double* out);
// The same over rows stored four to a block, interleaved: element k of the block's row l
// is block[4 * k + l]. out[4 * j + l] receives the distance to row l of blocks[j].
void squaredDistancesFusedBlocks(const double* x, const double* const* blocks, std::size_t blockCount, std::size_t d,
                                 double* out);

}  // namespace platform::dsp
