#pragma once
// One StyleTTS2 utterance: token ids and a reference mel become a 24 kHz waveform through
// the eight models of the store (text encoder, BERT, reference encoder, diffusion
// sampler, duration predictor, F0/noise/harmonic source, decoder front, upsampling
// decoder), with the style blend, whole-frame durations, the token-to-frame alignment
// and the one-frame shift in between.
//
//   StyleTTS2Synthesizer synthesizer(store);
//   auto samples = synthesizer.synthesize(ids, mel, frames, 0.3f, 0.7f, 42);
//
// A synthesis keeps its arrays to itself, so calls from several threads do not disturb
// each other; each takes its models from the store stage by stage.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "speech/foundation/AppLogger.h"
#include "speech/tts/voices/styletts2/StyleTTS2ModelStore.h"

namespace VoxLattice {

class StyleTTS2Synthesizer {
 public:
  explicit StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store);

  // `referenceMel` is band-major, 80 x referenceMelFrames. alpha weighs the sampled
  // acoustic style against the reference, beta the sampled prosodic style. The last 50
  // samples are dropped. Throws StyleTTS2Error: noBucketAvailable (more than 256 ids),
  // notInitialized, inferenceFailed, invalidTensorShape (no ids, or models whose sizes
  // disagree, naming the stage).
  std::vector<float> synthesize(std::span<const std::int32_t> tokenIds, std::span<const float> referenceMel,
                                int referenceMelFrames, float alpha, float beta, std::uint64_t noiseSeed) const;

 private:
  const AppLogger logger_{"StyleTTS2Synthesizer"};
  std::shared_ptr<StyleTTS2ModelStore> store_;
};

}  // namespace VoxLattice
