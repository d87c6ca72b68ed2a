#pragma once
// Primes a fresh Magpie cache with a speaker's context frames: in one call of the
// "decoder_prefill" model, or one "decoder_step" call per frame. Also makes the neutral
// encoder inputs of the guidance branch.
//
//   MagpiePrefill prefill(decoderStep);
//   prefill.prefill(speaker, 110, 768, encoderOutput, encoderMask, cache);
//   auto [neutralOutput, neutralMask] = MagpiePrefill::makeUnconditional(encoderOutput.shape(), 256);

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "platform/ml/MLModel.h"
#include "speech/foundation/AppLogger.h"
#include "speech/tts/magpie/MagpieKvCache.h"

namespace VoxLattice {

class MagpiePrefill {
 public:
  explicit MagpiePrefill(std::shared_ptr<const platform::ml::MLModel> decoderStep);

  // `speakerEmbedding` holds speakerContextLength x dModel values (else
  // std::invalid_argument). Prediction and array errors pass through unchanged; the
  // seeding errors are MagpieError::inferenceFailed("decoder_prefill", ...).
  void prefillFast(const platform::ml::MLModel& decoderPrefill, std::span<const float> speakerEmbedding,
                   int speakerContextLength, int dModel, const platform::ml::MLMultiArray& encoderOutput,
                   const platform::ml::MLMultiArray& encoderMask, MagpieKvCache& cache) const;
  void prefill(std::span<const float> speakerEmbedding, int speakerContextLength, int dModel,
               const platform::ml::MLMultiArray& encoderOutput, const platform::ml::MLMultiArray& encoderMask,
               MagpieKvCache& cache) const;

  // A zero 32-bit encoder output of the given shape and a [1, maxTextLen] mask that is 1
  // only at its first element.
  static std::pair<platform::ml::MLMultiArray, platform::ml::MLMultiArray> makeUnconditional(
      const std::vector<std::int64_t>& encoderOutputShape, int maxTextLen);

 private:
  const AppLogger logger_{"MagpiePrefill"};
  std::shared_ptr<const platform::ml::MLModel> decoderStep_;
};

}  // namespace VoxLattice
