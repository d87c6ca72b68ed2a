#pragma once
// Rotary position tables of the Qwen3 decoder: the 128 cosines and sines of a position
// (entries j and j + 64 equal, inverse frequency j), precomputed for positions 0 to 511
// and computed with the same formula past them.
//
//   Qwen3RoPE rope;
//   auto [cos, sin] = rope.computeRange(0, promptLength);   // promptLength x 128 each
//   rope.fill(position, cosRow, sinRow);                     // one row in place

#include <utility>
#include <vector>

namespace VoxLattice {

class Qwen3RoPE {
 public:
  static constexpr int headDim = 128;
  static constexpr int maxPosition = 512;

  Qwen3RoPE();

  std::pair<std::vector<float>, std::vector<float>> compute(int position) const;
  // Rows for start ... start + count - 1, row after row.
  std::pair<std::vector<float>, std::vector<float>> computeRange(int startPosition, int count) const;
  // Writes headDim cosines to `cosPtr` and headDim sines to `sinPtr`.
  void fill(int position, float* cosPtr, float* sinPtr) const;

  const std::vector<float>& invFreq() const { return invFreq_; }

 private:
  void computeRow(int position, float* cosRow, float* sinRow) const;

  std::vector<float> invFreq_;
  std::vector<float> cosTable_;
  std::vector<float> sinTable_;
};

}  // namespace VoxLattice
