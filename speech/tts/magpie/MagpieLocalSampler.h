#pragma once
// Picks the codes of one Magpie audio frame: for each codebook in turn the local
// transformer runs over the frame's sequence so far, guidance blends in the neutral
// branch, forbidden codes are masked, the top k are kept, and one code is drawn at the
// temperature with the chunk's random generator.
//
//   MagpieLocalSampler sampler(lt, bundle.audioEmbeddings);
//   auto codes = sampler.sample(hidden, std::nullopt, step < options.minFrames, options, rng);
//
// The sampler refers to the embedding tables: they must outlive it.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "speech/tts/magpie/MagpieLocalTransformer.h"
#include "speech/tts/magpie/MagpieSamplerRng.h"
#include "speech/tts/magpie/MagpieSynthesisOptions.h"

namespace VoxLattice {

class MagpieLocalSampler {
 public:
  MagpieLocalSampler(MagpieLocalTransformer localTransformer, const std::vector<std::vector<float>>& audioEmbeddings);

  // numCodebooks codes. Guidance runs when `uncondDecoderHidden` is given and
  // options.cfgScale is not 1. Throws std::invalid_argument for states of the wrong
  // length or a code without an embedding row.
  std::vector<std::int32_t> sample(std::span<const float> decoderHidden,
                                   std::optional<std::span<const float>> uncondDecoderHidden, bool forbidEos,
                                   const MagpieSynthesisOptions& options, MagpieSamplerRng& rng) const;

  // One draw from the logits: exactly topK kept when 0 < topK < n (ties to the lower
  // index), divided by the temperature (at least 1e-8), softmax, NumPy choice. When the
  // exponent sum is not a positive finite number: the first index of the largest logit,
  // without a draw.
  static int sampleTopK(std::span<const float> logits, int topK, float temperature, MagpieSamplerRng& rng);
  // The k-th largest value (k between 1 and the count).
  static float topKThreshold(std::span<const float> values, int k);

 private:
  MagpieLocalTransformer lt_;
  const std::vector<std::vector<float>>* audioEmbeddings_;
};

}  // namespace VoxLattice
