#pragma once
// The operations between the StyleTTS2 models: whole-frame durations from the duration
// logits, the token-to-frame alignment and its product, the one-frame shift before the
// decoder, and the blend of the sampled and the reference style.
//
//   auto durations = StyleTTS2GlueOps::roundDurations(logits, {1, n, bins});
//   auto [alignment, frames] = StyleTTS2GlueOps::buildAlignmentMatrix(durations);
//   auto asr = StyleTTS2GlueOps::matmulAligned(tEn, width, n, alignment, frames);
//
// Size mismatches are StyleTTS2Error::invalidTensorShape naming the operation.

#include <cstdint>
#include <span>
#include <vector>

namespace VoxLattice::StyleTTS2GlueOps {

// Per token, the sum over the bins of the logistic sigmoid, rounded half away from zero,
// at least 1. `shape` must be [1, N, B]; a non-finite logit is refused.
std::vector<int> roundDurations(std::span<const float> logits, const std::vector<std::int64_t>& shape);

struct Alignment {
  std::vector<float> matrix;  // N x F, row-major
  int totalFrames = 0;
};

// Row i has ones in the columns from the sum of the earlier durations, d_i of them.
// Durations must be at least 1 and their sum must fit a 32-bit count.
Alignment buildAlignmentMatrix(std::span<const int> durations);

// [channels, realN] x [realN, totalFrames] -> [channels, totalFrames]. Columns of the
// alignment that are zero cost nothing, so a 0/1 alignment is one copy per frame.
std::vector<float> matmulAligned(std::span<const float> features, int channels, int realN,
                                 std::span<const float> alignment, int totalFrames);

// [rows, cols] -> [cols, rows].
std::vector<float> transposeLast2D(std::span<const float> values, int rows, int cols);

// Per channel, every frame takes the previous frame's value; frame 0 keeps its own.
std::vector<float> hifiganShift(std::span<const float> values, int channels, int frames);

struct BlendedStyle {
  std::vector<float> ref128;  // acoustic style
  std::vector<float> s128;    // prosodic style
};

// ref128[i] = alpha sPred[i] + (1 - alpha) refS[i]; s128[i] = beta sPred[128 + i] +
// (1 - beta) refS[128 + i]. Both inputs hold 256 values.
BlendedStyle blendStyle(std::span<const float> sPred256, std::span<const float> refS256, float alpha, float beta);

}  // namespace VoxLattice::StyleTTS2GlueOps
