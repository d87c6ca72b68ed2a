/*
 * Precomputes rotary cosines and sines for positions 0 to 511 into two flat tables of 128 floats
 * per position. Rows are served from the tables by copying, and positions outside the tables fall
 * back to the same computeRow formula. The constructor fills invFreq_ first because computeRow
 * reads it for every row.
 */
#include "speech/asr-extra/qwen3/Qwen3RoPE.h"

#include <algorithm>
#include <cmath>

namespace VoxLattice {

namespace {
constexpr int kHalf = Qwen3RoPE::headDim / 2;
}

Qwen3RoPE::Qwen3RoPE()
    : invFreq_(kHalf),
      cosTable_(static_cast<std::size_t>(maxPosition) * headDim),
      sinTable_(static_cast<std::size_t>(maxPosition) * headDim) {
  // Base 1e6 with exponent 2k/128: k = 0 gives 1, and k = 63 gives 1e6^(-126/128).
  for (int k = 0; k < kHalf; ++k)
    invFreq_[static_cast<std::size_t>(k)] =
        1.0f / std::pow(1000000.0f, static_cast<float>(2 * k) * (1.0f / static_cast<float>(headDim)));
  for (int p = 0; p < maxPosition; ++p)
    computeRow(p, cosTable_.data() + static_cast<std::size_t>(p) * headDim,
               sinTable_.data() + static_cast<std::size_t>(p) * headDim);
}

void Qwen3RoPE::computeRow(int position, float* cosRow, float* sinRow) const {
  for (int j = 0; j < kHalf; ++j) {
    const float angle = invFreq_[static_cast<std::size_t>(j)] * static_cast<float>(position);
    // Both halves of a row hold the same values, since entries j and j + 64 share frequency j.
    cosRow[j] = cosRow[j + kHalf] = std::cos(angle);
    sinRow[j] = sinRow[j + kHalf] = std::sin(angle);
  }
}

void Qwen3RoPE::fill(int position, float* cosPtr, float* sinPtr) const {
  // Negative positions and positions of 512 or more are computed on the spot with identical
  // results, so callers need no range check.
  if (position >= 0 && position < maxPosition) {
    const auto offset = static_cast<std::ptrdiff_t>(position) * headDim;
    std::copy_n(cosTable_.begin() + offset, headDim, cosPtr);
    std::copy_n(sinTable_.begin() + offset, headDim, sinPtr);
  } else {
    computeRow(position, cosPtr, sinPtr);
  }
}

std::pair<std::vector<float>, std::vector<float>> Qwen3RoPE::compute(int position) const {
  std::vector<float> c(headDim), s(headDim);
  fill(position, c.data(), s.data());
  return {std::move(c), std::move(s)};
}

std::pair<std::vector<float>, std::vector<float>> Qwen3RoPE::computeRange(int startPosition, int count) const {
  // A negative count gives empty vectors and no loop iterations below.
  const auto n = static_cast<std::size_t>(std::max(0, count)) * headDim;
  std::vector<float> c(n), s(n);
  // The table is used only when the whole range fits. A range such as 500..519 that crosses 512 is
  // computed row by row in full, and its in-table rows still match the table because both come
  // from computeRow.
  if (startPosition >= 0 && startPosition + count <= maxPosition) {
    const auto offset = static_cast<std::ptrdiff_t>(startPosition) * headDim;
    std::copy_n(cosTable_.begin() + offset, n, c.begin());
    std::copy_n(sinTable_.begin() + offset, n, s.begin());
  } else {
    for (int i = 0; i < count; ++i)
      computeRow(startPosition + i, c.data() + static_cast<std::size_t>(i) * headDim,
                 s.data() + static_cast<std::size_t>(i) * headDim);
  }
  return {std::move(c), std::move(s)};
}

}  // namespace VoxLattice
