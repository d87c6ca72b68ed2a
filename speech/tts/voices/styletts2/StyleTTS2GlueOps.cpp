/*
 * Implements the tensor glue between the StyleTTS2 model stages, working on flat row-major float
 * buffers. Each operation first compares its declared sizes with the buffer lengths through
 * requireCount and throws StyleTTS2Error::invalidTensorShape on a mismatch, so a wrong shape stops
 * the pipeline before any index leaves a buffer. roundDurations turns duration logits into
 * per-token frame counts. buildAlignmentMatrix expands those counts into a 0/1 token-by-frame
 * matrix, and matmulAligned multiplies features by that matrix to stretch them over frames. No
 * state is shared between calls.
 */
#include "speech/tts/voices/styletts2/StyleTTS2GlueOps.h"

#include <cmath>
#include <limits>
#include <string>

#include "speech/tts/voices/styletts2/StyleTTS2Constants.h"
#include "speech/tts/voices/styletts2/StyleTTS2Error.h"

namespace VoxLattice::StyleTTS2GlueOps {
namespace {

// Compares as unsigned 64-bit values so a size_t count and an int64 expectation meet cleanly; a
// negative expectation always fails because no count can match it.
void requireCount(const char* stage, size_t count, std::int64_t expected, const std::string& expectedText) {
  if (expected < 0 || static_cast<std::uint64_t>(count) != static_cast<std::uint64_t>(expected)) {
    throw StyleTTS2Error::invalidTensorShape(stage, expectedText, std::to_string(count) + " values");
  }
}

}  // namespace

std::vector<int> roundDurations(std::span<const float> logits, const std::vector<std::int64_t>& shape) {
  // Only a batch of one is accepted, and negative dimensions are refused before they are used as
  // sizes.
  if (shape.size() != 3 || shape[0] != 1 || shape[1] < 0 || shape[2] < 0) {
    throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", StyleTTS2Error::shapeText(shape));
  }
  const std::int64_t tokens = shape[1];
  const std::int64_t bins = shape[2];
  // Guards tokens * bins against int64 overflow before requireCount uses the product; with bins 0
  // the product is 0 and the division is skipped.
  if (bins != 0 && tokens > std::numeric_limits<std::int64_t>::max() / bins) {
    throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", StyleTTS2Error::shapeText(shape));
  }
  requireCount("duration_logits", logits.size(), tokens * bins, StyleTTS2Error::shapeText(shape));
  std::vector<int> durations;
  durations.reserve(static_cast<size_t>(tokens));
  for (std::int64_t t = 0; t < tokens; ++t) {
    double sum = 0.0;
    for (std::int64_t b = 0; b < bins; ++b) {
      const float x = logits[static_cast<size_t>(t * bins + b)];
      if (!std::isfinite(x)) {
        throw StyleTTS2Error::inferenceFailed("duration_predictor", "non-finite duration logit");
      }
      // The sum of sigmoids is the expected frame count: five bins at 0.5 give 2.5, which
      // std::round makes 3 because it rounds halves away from zero.
      sum += 1.0 / (1.0 + std::exp(-static_cast<double>(x)));
    }
    const double rounded = std::round(sum);
    // The sum cannot exceed the bin count, but the cast to int below is only defined within int
    // range, so larger sums are refused.
    if (rounded > std::numeric_limits<int>::max()) {
      throw StyleTTS2Error::inferenceFailed("duration_predictor", "duration out of range");
    }
    // A token whose sum rounds to 0 still gets one frame, so every token reaches the alignment and
    // buildAlignmentMatrix's at-least-1 rule holds.
    durations.push_back(std::max(1, static_cast<int>(rounded)));
  }
  return durations;
}

Alignment buildAlignmentMatrix(std::span<const int> durations) {
  std::int64_t total = 0;
  for (const int d : durations) {
    // A zero duration would leave a row empty and a negative one would move start backwards, so
    // both are refused.
    if (d < 1) throw StyleTTS2Error::invalidTensorShape("alignment", "durations of at least 1", std::to_string(d));
    total += d;
    // Checked after each addition, so total never overflows and always fits the int totalFrames.
    if (total > std::numeric_limits<std::int32_t>::max()) {
      throw StyleTTS2Error::invalidTensorShape("alignment", "a 32-bit frame count", std::to_string(total));
    }
  }
  Alignment alignment;
  alignment.totalFrames = static_cast<int>(total);
  // N rows of total columns. With durations {2, 1, 3} this is 3 x 6, and row 1 has its single 1 at
  // column 2.
  alignment.matrix.assign(durations.size() * static_cast<size_t>(total), 0.0f);
  size_t start = 0;
  for (size_t i = 0; i < durations.size(); ++i) {
    float* row = alignment.matrix.data() + i * static_cast<size_t>(total);
    for (int k = 0; k < durations[i]; ++k) row[start + static_cast<size_t>(k)] = 1.0f;
    start += static_cast<size_t>(durations[i]);
  }
  return alignment;
}

std::vector<float> matmulAligned(std::span<const float> features, int channels, int realN,
                                 std::span<const float> alignment, int totalFrames) {
  if (channels < 0 || realN < 0 || totalFrames < 0) {
    throw StyleTTS2Error::invalidTensorShape("alignment", "non-negative sizes", "a negative size");
  }
  const auto c = static_cast<size_t>(channels);
  const auto n = static_cast<size_t>(realN);
  const auto f = static_cast<size_t>(totalFrames);
  requireCount("alignment", features.size(), static_cast<std::int64_t>(c * n),
               StyleTTS2Error::shapeText({channels, realN}));
  requireCount("alignment", alignment.size(), static_cast<std::int64_t>(n * f),
               StyleTTS2Error::shapeText({realN, totalFrames}));
  // The non-zero entries of the alignment, then one pass per channel over them.
  struct Entry {
    size_t token;
    size_t frame;
    float weight;
  };
  // One entry per frame is exact for an alignment from buildAlignmentMatrix; a general matrix just
  // grows the vector.
  std::vector<Entry> entries;
  entries.reserve(f);
  for (size_t i = 0; i < n; ++i) {
    const float* row = alignment.data() + i * f;
    for (size_t j = 0; j < f; ++j) {
      if (row[j] != 0.0f) entries.push_back({i, j, row[j]});
    }
  }
  std::vector<float> out(c * f, 0.0f);
  for (size_t ch = 0; ch < c; ++ch) {
    const float* in = features.data() + ch * n;
    float* row = out.data() + ch * f;
    // Each frame accumulates weight times the token's feature, and out starts at zero, so frames
    // with no entry stay 0. With a 0/1 alignment, each frame receives exactly one copy.
    for (const Entry& entry : entries) row[entry.frame] += in[entry.token] * entry.weight;
  }
  return out;
}

std::vector<float> transposeLast2D(std::span<const float> values, int rows, int cols) {
  if (rows < 0 || cols < 0)
    throw StyleTTS2Error::invalidTensorShape("transpose", "non-negative sizes", "a negative size");
  const auto r = static_cast<size_t>(rows);
  const auto c = static_cast<size_t>(cols);
  requireCount("transpose", values.size(), static_cast<std::int64_t>(r * c), StyleTTS2Error::shapeText({rows, cols}));
  std::vector<float> out(r * c);
  for (size_t i = 0; i < r; ++i) {
    // Element (i, j) goes to (j, i). A 2 x 3 input {1..6} becomes {1, 4, 2, 5, 3, 6}.
    for (size_t j = 0; j < c; ++j) out[j * r + i] = values[i * c + j];
  }
  return out;
}

std::vector<float> hifiganShift(std::span<const float> values, int channels, int frames) {
  // Frame 0 is read unconditionally below, so at least one frame is required. Zero channels pass
  // and give an empty output.
  if (channels < 0 || frames < 1) {
    throw StyleTTS2Error::invalidTensorShape("hifigan_shift", "at least 1 frame", std::to_string(frames) + " frames");
  }
  const auto c = static_cast<size_t>(channels);
  const auto f = static_cast<size_t>(frames);
  requireCount("hifigan_shift", values.size(), static_cast<std::int64_t>(c * f),
               StyleTTS2Error::shapeText({channels, frames}));
  std::vector<float> out(values.size());
  for (size_t ch = 0; ch < c; ++ch) {
    const float* in = values.data() + ch * f;
    float* row = out.data() + ch * f;
    // Frame 0 is duplicated rather than zero-filled, and the last input frame is dropped, so the
    // length is kept: {1, 2, 3} becomes {1, 1, 2}.
    row[0] = in[0];
    for (size_t t = 1; t < f; ++t) row[t] = in[t - 1];
  }
  return out;
}

BlendedStyle blendStyle(std::span<const float> sPred256, std::span<const float> refS256, float alpha, float beta) {
  constexpr auto dim = static_cast<std::int64_t>(StyleTTS2Constants::styleDim);
  requireCount("fused_diffusion_sampler", sPred256.size(), dim, "256 values");
  requireCount("ref_encoder", refS256.size(), dim, "256 values");
  constexpr auto half = static_cast<size_t>(StyleTTS2Constants::refSplit);
  BlendedStyle style;
  style.ref128.resize(half);
  style.s128.resize(half);
  // The first half mixes with alpha and the second with beta; 1 takes the sampled style alone and
  // 0 the reference. With alpha 0.25, sPred[4] = 4 and refS[4] = -1, ref128[4] = 1 - 0.75 = 0.25.
  for (size_t i = 0; i < half; ++i) {
    style.ref128[i] = alpha * sPred256[i] + (1.0f - alpha) * refS256[i];
    style.s128[i] = beta * sPred256[half + i] + (1.0f - beta) * refS256[half + i];
  }
  return style;
}

}  // namespace VoxLattice::StyleTTS2GlueOps
