/*
 * Draws one audio frame's codes one codebook at a time. sample projects the decoder state and runs
 * one transformer position, takes codebook j's logits, optionally blends them with the neutral
 * branch, masks forbidden ids and draws with sampleTopK. It then projects the drawn code's
 * embedding row and forwards it as the next position. Each branch keeps its own Prefix of keys and
 * values, so each codebook costs one position rather than a rerun of the whole sequence.
 * sampleTopK keeps exactly k candidates, breaking ties by lower index, then scales by temperature
 * and draws from the softmax. When the softmax is not usable it falls back to the largest logit
 * without using the random generator.
 */
#include "speech/tts/magpie/MagpieLocalSampler.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <queue>
#include <stdexcept>
#include <string>

#include "speech/tts/magpie/MagpieConstants.h"

namespace VoxLattice {

namespace {
// Temperatures at or below this floor are raised to it, so a temperature of 0 still divides safely
// and still draws.
constexpr float kMinTemperature = 1e-8f;
constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

// Each product is rounded before the sum (volatile keeps the compiler from fusing them).
float blend(float scale, float conditional, float unconditional) {
  volatile float a = scale * conditional;
  volatile float b = (1.0f - scale) * unconditional;
  return a + b;
}
}  // namespace

MagpieLocalSampler::MagpieLocalSampler(MagpieLocalTransformer localTransformer,
                                       const std::vector<std::vector<float>>& audioEmbeddings)
    : lt_(std::move(localTransformer)), audioEmbeddings_(&audioEmbeddings) {}

// A min-heap holding the k largest values seen so far; its top is the smallest of them, the k-th
// largest. Example {1,5,5,5,2} with k=3: after three pushes the heap is {1,5,5}, the next 5
// replaces 1 and 2 is not larger, so the result is 5. With k=4 the 2 replaces 1 and the result is
// 2.
float MagpieLocalSampler::topKThreshold(std::span<const float> values, int k) {
  std::priority_queue<float, std::vector<float>, std::greater<float>> heap;
  const auto count = static_cast<std::size_t>(k);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i < count) {
      heap.push(values[i]);
    } else if (values[i] > heap.top()) {
      heap.pop();
      heap.push(values[i]);
    }
  }
  return heap.top();
}

int MagpieLocalSampler::sampleTopK(std::span<const float> logits, int topK, float temperature, MagpieSamplerRng& rng) {
  std::vector<float> values(logits.begin(), logits.end());
  const int n = static_cast<int>(values.size());
  // topK of 0, or at least n, keeps every logit.
  if (topK > 0 && topK < n) {
    const float threshold = topKThreshold(values, topK);
    int greater = 0;
    for (const float v : values) greater += v > threshold ? 1 : 0;
    // keep is how many threshold-equal values still fit after the strictly larger ones; they go to
    // the earliest indices. For {1,5,5,5,2} with topK=2, the threshold is 5 and greater is 0, so
    // indices 1 and 2 survive and index 3 is masked.
    int keep = topK - greater;
    for (float& v : values) {
      if (v > threshold) continue;
      if (v == threshold && keep > 0) {
        --keep;
        continue;
      }
      v = kMinusInfinity;
    }
  }
  const float t = temperature <= kMinTemperature ? kMinTemperature : temperature;
  for (float& v : values) v /= t;
  // Subtracting the maximum keeps exp from overflowing. If every value is -inf, the differences
  // are NaN and the sum fails the check below. The initial 0 is used only for empty input.
  float maximum = 0.0f;
  if (!values.empty()) maximum = *std::max_element(values.begin(), values.end());
  float sum = 0.0f;
  for (float& v : values) {
    v = std::exp(v - maximum);
    sum += v;
  }
  if (sum > 0.0f && std::isfinite(sum)) {
    const float r = 1.0f / sum;
    for (float& v : values) v *= r;
    return rng.numpyChoice(values);
  }
  // The fallback reads the original logits, not the masked ones. For {-inf, 2, inf, inf} with topK
  // 2, exp(inf - inf) makes the sum NaN, and the first largest index, 2, is returned without a
  // draw. Fewer than two logits return 0.
  if (n < 2) return 0;
  int best = 0;
  for (int i = 1; i < n; ++i) {
    if (logits[static_cast<std::size_t>(i)] > logits[static_cast<std::size_t>(best)]) best = i;
  }
  return best;
}

std::vector<std::int32_t> MagpieLocalSampler::sample(std::span<const float> decoderHidden,
                                                     std::optional<std::span<const float>> uncondDecoderHidden,
                                                     bool forbidEos, const MagpieSynthesisOptions& options,
                                                     MagpieSamplerRng& rng) const {
  const auto& w = lt_.weights();
  const auto dModel = static_cast<std::size_t>(w.dModel);
  // An unconditional state is length-checked only when it is given.
  if (decoderHidden.size() != dModel || (uncondDecoderHidden && uncondDecoderHidden->size() != dModel)) {
    throw std::invalid_argument("MagpieLocalSampler: decoder state of the wrong length");
  }
  // Each codebook reads its own table, indexed by j.
  if (audioEmbeddings_->size() < static_cast<std::size_t>(w.numCodebooks)) {
    throw std::invalid_argument("MagpieLocalSampler: fewer embedding tables than codebooks");
  }
  // A scale of exactly 1 would reproduce the conditional logits, so the neutral branch is not run
  // at all.
  const bool guidance = uncondDecoderHidden.has_value() && options.cfgScale != 1.0f;

  // The transformer runs one position at a time over each branch's sequence: the input
  // projection of the decoder state, then of each code chosen so far.
  MagpieLocalTransformer::Prefix conditional, unconditional;
  // Position 0 of each branch is its own projected decoder state.
  std::vector<float> conditionalOut = lt_.appendAndForward(conditional, lt_.projectInput(decoderHidden));
  std::vector<float> unconditionalOut;
  if (guidance) unconditionalOut = lt_.appendAndForward(unconditional, lt_.projectInput(*uncondDecoderHidden));

  std::vector<std::int32_t> forbidden;
  // The end-of-audio id is masked only when the caller forbids it; forbiddenAudioIds are always
  // masked.
  if (forbidEos) forbidden.push_back(MagpieConstants::audioEosId);
  forbidden.insert(forbidden.end(), MagpieConstants::forbiddenAudioIds.begin(),
                   MagpieConstants::forbiddenAudioIds.end());

  std::vector<std::int32_t> codes;
  codes.reserve(static_cast<std::size_t>(w.numCodebooks));
  for (int j = 0; j < w.numCodebooks; ++j) {
    std::vector<float> logits = lt_.codebookLogits(conditionalOut, j);
    if (guidance) {
      const std::vector<float> u = lt_.codebookLogits(unconditionalOut, j);
      for (std::size_t c = 0; c < logits.size(); ++c) logits[c] = blend(options.cfgScale, logits[c], u[c]);
    }
    for (const std::int32_t id : forbidden) {
      // Ids outside this codebook's logit range are ignored.
      if (id >= 0 && static_cast<std::size_t>(id) < logits.size()) {
        logits[static_cast<std::size_t>(id)] = kMinusInfinity;
      }
    }
    const int code = sampleTopK(logits, options.topK, options.temperature, rng);
    const std::vector<float>& table = (*audioEmbeddings_)[static_cast<std::size_t>(j)];
    // Code c's row spans [c*dModel, (c+1)*dModel) of the table, and that dModel-length slice is
    // what projectInput accepts.
    if (code < 0 || (static_cast<std::size_t>(code) + 1) * dModel > table.size()) {
      throw std::invalid_argument("MagpieLocalSampler: code " + std::to_string(code) + " has no embedding row");
    }
    codes.push_back(code);
    // After the last codebook no feedback position is run, so each prefix holds at most
    // numCodebooks positions.
    if (j + 1 == w.numCodebooks) break;
    const std::vector<float> next =
        lt_.projectInput(std::span<const float>(table).subspan(static_cast<std::size_t>(code) * dModel, dModel));
    conditionalOut = lt_.appendAndForward(conditional, next);
    if (guidance) unconditionalOut = lt_.appendAndForward(unconditional, next);
  }
  return codes;
}

}  // namespace VoxLattice
