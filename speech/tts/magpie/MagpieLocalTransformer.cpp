/*
 * A single pre-norm transformer block over the frame's local sequence: layer norm, causal
 * self-attention with a residual, then layer norm and a GELU-tanh feed-forward with a residual.
 * forward processes a whole sequence at once with matrix products. appendAndForward adds one
 * position to a caller-held Prefix of keys and values and returns only that position's output,
 * which lets the sampler grow a sequence one code at a time. projectInput maps a decoder state to
 * the block width, and codebookLogits maps a block output to one codebook's logits. All of them
 * read one immutable weight set shared through shared_ptr.
 */
#include "speech/tts/magpie/MagpieLocalTransformer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "platform/dsp/Blas.h"

namespace VoxLattice {

namespace {
using platform::dsp::Transpose;

// Given as exact bit patterns so these float constants are bit-exact.
constexpr float kNormEpsilon = std::bit_cast<float>(std::uint32_t{0x3727C5AC});
constexpr float kGeluCubic = std::bit_cast<float>(std::uint32_t{0x3D372713});
constexpr float kGeluScale = std::bit_cast<float>(std::uint32_t{0x3F4C422A});

void require(bool condition, const std::string& what) {
  if (!condition) throw std::invalid_argument("MagpieLocalTransformer: " + what);
}
}  // namespace

MagpieLocalTransformer::MagpieLocalTransformer(std::shared_ptr<const MagpieLocalTransformerWeights> weights)
    : weights_(std::move(weights)) {
  require(weights_ != nullptr, "no weights");
}

// Normalizes each full row of `width` values in place using the mean and the biased variance, then
// scales by `weight` with no bias. A trailing partial row is left untouched.
void MagpieLocalTransformer::layerNorm(std::span<float> rows, int width, std::span<const float> weight) {
  const auto d = static_cast<std::size_t>(width);
  for (std::size_t start = 0; start + d <= rows.size(); start += d) {
    float* row = rows.data() + start;
    float sum = 0.0f;
    for (std::size_t i = 0; i < d; ++i) sum += row[i];
    const float mean = sum / static_cast<float>(d);
    float squares = 0.0f;
    for (std::size_t i = 0; i < d; ++i) {
      row[i] -= mean;
      squares += row[i] * row[i];
    }
    const float variance = squares / static_cast<float>(d);
    const float scale = 1.0f / std::sqrt(variance + kNormEpsilon);
    for (std::size_t i = 0; i < d; ++i) row[i] = row[i] * scale * weight[i];
  }
}

// Computes 0.5*v*(1 + tanh(kGeluScale*(v + kGeluCubic*v^3))) one operation at a time, in a fixed
// order.
void MagpieLocalTransformer::applyGeluTanh(std::span<float> values) {
  for (float& v : values) {
    float t = v * v;
    t = t * v;
    t = t * kGeluCubic;
    t = t + v;
    t = t * kGeluScale;
    t = std::tanh(t);
    t = t + 1.0f;
    t = t * v;
    v = t * 0.5f;
  }
}

std::vector<float> MagpieLocalTransformer::forward(std::span<const float> sequence, int length) const {
  const auto& w = *weights_;
  const auto d = static_cast<std::size_t>(w.localDim);
  const auto ffn = static_cast<std::size_t>(w.ffnDim);
  // Positional embeddings exist for at most maxPositions rows.
  require(length >= 1 && length <= w.maxPositions, "length " + std::to_string(length) + " out of range");
  const auto rows = static_cast<std::size_t>(length);
  require(sequence.size() >= rows * d, "sequence shorter than length x 256");

  std::vector<float> x(sequence.begin(), sequence.begin() + static_cast<std::ptrdiff_t>(rows * d));
  for (std::size_t i = 0; i < rows * d; ++i) x[i] += w.posEmbedding[i];

  std::vector<float> h = x;
  layerNorm(h, w.localDim, w.norm1Weight);

  std::vector<float> qkv(rows * 3 * d);
  // Each output row is q, k and v side by side, 3*localDim wide, from the (3d x d) weight applied
  // transposed.
  platform::dsp::sgemm(Transpose::no, Transpose::yes, rows, 3 * d, d, 1.0f, h.data(), d, w.saQkvWeight.data(), d, 0.0f,
                       qkv.data(), 3 * d);
  std::vector<float> scores(rows * rows);
  // Keys are read from column offset d with stride 3d, giving a rows x rows score matrix Q K^T.
  platform::dsp::sgemm(Transpose::no, Transpose::yes, rows, rows, d, 1.0f, qkv.data(), 3 * d, qkv.data() + d, 3 * d,
                       0.0f, scores.data(), rows);
  const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));
  for (float& s : scores) s *= scale;

  // Row i keeps only columns 0..i; later columns are zeroed so the value product below ignores
  // them. The maximum is taken over the visible columns only.
  for (std::size_t i = 0; i < rows; ++i) {
    float* row = scores.data() + i * rows;
    float maximum = -std::numeric_limits<float>::infinity();
    for (std::size_t j = 0; j <= i; ++j) maximum = std::max(maximum, row[j]);
    float total = 0.0f;
    for (std::size_t j = 0; j < rows; ++j) {
      if (j > i) {
        row[j] = 0.0f;
      } else {
        row[j] = std::exp(row[j] - maximum);
        total += row[j];
      }
    }
    if (total > 0.0f) {
      const float r = 1.0f / total;
      for (std::size_t j = 0; j <= i; ++j) row[j] *= r;
    }
  }

  std::vector<float> attended(rows * d);
  // Values start at column offset 2d of the same qkv rows.
  platform::dsp::sgemm(Transpose::no, Transpose::no, rows, d, rows, 1.0f, scores.data(), rows, qkv.data() + 2 * d,
                       3 * d, 0.0f, attended.data(), d);
  std::vector<float> projected(rows * d);
  platform::dsp::sgemm(Transpose::no, Transpose::yes, rows, d, d, 1.0f, attended.data(), d, w.saOWeight.data(), d, 0.0f,
                       projected.data(), d);
  for (std::size_t i = 0; i < rows * d; ++i) x[i] += projected[i];

  std::vector<float> h2 = x;
  layerNorm(h2, w.localDim, w.norm2Weight);
  std::vector<float> inner(rows * ffn);
  platform::dsp::sgemm(Transpose::no, Transpose::yes, rows, ffn, d, 1.0f, h2.data(), d, w.ffnConv1Weight.data(), d,
                       0.0f, inner.data(), ffn);
  applyGeluTanh(inner);
  std::vector<float> outer(rows * d);
  platform::dsp::sgemm(Transpose::no, Transpose::yes, rows, d, ffn, 1.0f, inner.data(), ffn, w.ffnConv2Weight.data(),
                       ffn, 0.0f, outer.data(), d);
  for (std::size_t i = 0; i < rows * d; ++i) x[i] += outer[i];
  return x;
}

// Row is added at position prefix.length, goes through the same steps as one row of forward, and
// its key and value are appended to `prefix`. The prefix must be below maxPositions, and each call
// leaves it one position longer.
std::vector<float> MagpieLocalTransformer::appendAndForward(Prefix& prefix, std::span<const float> row) const {
  const auto& w = *weights_;
  const auto d = static_cast<std::size_t>(w.localDim);
  const auto ffn = static_cast<std::size_t>(w.ffnDim);
  require(row.size() == d, "row of the wrong length");
  require(prefix.length >= 0 && prefix.length < w.maxPositions, "prefix already at the last position");
  const auto position = static_cast<std::size_t>(prefix.length);

  std::vector<float> x(row.begin(), row.end());
  for (std::size_t i = 0; i < d; ++i) x[i] += w.posEmbedding[position * d + i];
  std::vector<float> h = x;
  layerNorm(h, w.localDim, w.norm1Weight);
  std::vector<float> qkv(3 * d);
  platform::dsp::sgemv(Transpose::no, 3 * d, d, 1.0f, w.saQkvWeight.data(), d, h.data(), 0.0f, qkv.data());
  // The key and value are appended before scoring, so the new position attends to itself as well
  // as to earlier ones. No mask is needed because the prefix holds only past positions.
  prefix.keys.insert(prefix.keys.end(), qkv.begin() + static_cast<std::ptrdiff_t>(d),
                     qkv.begin() + static_cast<std::ptrdiff_t>(2 * d));
  prefix.values.insert(prefix.values.end(), qkv.begin() + static_cast<std::ptrdiff_t>(2 * d), qkv.end());
  // Incremented first so the loops below cover the newly appended position.
  prefix.length += 1;
  const auto rows = static_cast<std::size_t>(prefix.length);

  const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));
  std::vector<float> scores(rows);
  float maximum = -std::numeric_limits<float>::infinity();
  for (std::size_t j = 0; j < rows; ++j) {
    float dot = 0.0f;
    const float* key = prefix.keys.data() + j * d;
    // The query is the first d values of qkv.
    for (std::size_t c = 0; c < d; ++c) dot += qkv[c] * key[c];
    scores[j] = dot * scale;
    maximum = std::max(maximum, scores[j]);
  }
  float total = 0.0f;
  for (float& s : scores) {
    s = std::exp(s - maximum);
    total += s;
  }
  // If every score were NaN the total would fail this check and the scores would stay
  // unnormalized.
  if (total > 0.0f) {
    const float r = 1.0f / total;
    for (float& s : scores) s *= r;
  }
  std::vector<float> attended(d, 0.0f);
  for (std::size_t j = 0; j < rows; ++j) {
    const float* value = prefix.values.data() + j * d;
    for (std::size_t c = 0; c < d; ++c) attended[c] += scores[j] * value[c];
  }
  std::vector<float> projected(d);
  platform::dsp::sgemv(Transpose::no, d, d, 1.0f, w.saOWeight.data(), d, attended.data(), 0.0f, projected.data());
  for (std::size_t i = 0; i < d; ++i) x[i] += projected[i];

  std::vector<float> h2 = x;
  layerNorm(h2, w.localDim, w.norm2Weight);
  std::vector<float> inner(ffn);
  platform::dsp::sgemv(Transpose::no, ffn, d, 1.0f, w.ffnConv1Weight.data(), d, h2.data(), 0.0f, inner.data());
  applyGeluTanh(inner);
  std::vector<float> outer(d);
  platform::dsp::sgemv(Transpose::no, d, ffn, 1.0f, w.ffnConv2Weight.data(), ffn, inner.data(), 0.0f, outer.data());
  for (std::size_t i = 0; i < d; ++i) x[i] += outer[i];
  return x;
}

std::vector<float> MagpieLocalTransformer::projectInput(std::span<const float> hidden) const {
  const auto& w = *weights_;
  require(hidden.size() == static_cast<std::size_t>(w.dModel),
          "input of " + std::to_string(hidden.size()) + " values, expected " + std::to_string(w.dModel));
  // Starts from a copy of the bias; beta 1 accumulates the (localDim x dModel) product into it.
  std::vector<float> result = w.inProjBias;
  platform::dsp::sgemv(Transpose::no, static_cast<std::size_t>(w.localDim), static_cast<std::size_t>(w.dModel), 1.0f,
                       w.inProjWeight.data(), static_cast<std::size_t>(w.dModel), hidden.data(), 1.0f, result.data());
  return result;
}

std::vector<float> MagpieLocalTransformer::codebookLogits(std::span<const float> lastHidden, int codebook) const {
  const auto& w = *weights_;
  require(lastHidden.size() == static_cast<std::size_t>(w.localDim), "hidden state of the wrong length");
  require(codebook >= 0 && codebook < static_cast<int>(w.outProjWeights.size()),
          "codebook " + std::to_string(codebook) + " out of range");
  const auto k = static_cast<std::size_t>(codebook);
  // The bias length sets the number of logits, and row k of the weights list must have that many
  // localDim-wide rows.
  std::vector<float> result = w.outProjBiases[k];
  platform::dsp::sgemv(Transpose::no, result.size(), static_cast<std::size_t>(w.localDim), 1.0f,
                       w.outProjWeights[k].data(), static_cast<std::size_t>(w.localDim), lastHidden.data(), 1.0f,
                       result.data());
  return result;
}

}  // namespace VoxLattice
