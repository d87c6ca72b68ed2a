/*
 * Primes a Magpie KV cache with a speaker embedding laid out as speakerContextLength rows of
 * dModel floats. prefillFast sends all rows in one prediction of a separate prefill model and
 * seeds the cache from its outputs. prefill runs the stored step model once per row, passing the
 * input map through cache.addInputs before each call and the outputs to cache.absorbOutputs after
 * it. makeUnconditional builds the encoder output and mask of the guidance branch.
 */
#include "speech/tts/magpie/MagpiePrefill.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>

namespace VoxLattice {

namespace {
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

void checkSize(std::span<const float> embedding, int speakerContextLength, int dModel) {
  // The product is taken in size_t so large sizes do not overflow int; 110 frames of width 768
  // need exactly 84480 floats. Zero or negative sizes are rejected even though an empty span would
  // match them.
  if (speakerContextLength <= 0 || dModel <= 0 ||
      embedding.size() != static_cast<std::size_t>(speakerContextLength) * static_cast<std::size_t>(dModel)) {
    throw std::invalid_argument("MagpiePrefill: speaker embedding of " + std::to_string(embedding.size()) +
                                " values, expected " + std::to_string(speakerContextLength) + " x " +
                                std::to_string(dModel));
  }
}
}  // namespace

MagpiePrefill::MagpiePrefill(std::shared_ptr<const platform::ml::MLModel> decoderStep)
    : decoderStep_(std::move(decoderStep)) {}

void MagpiePrefill::prefillFast(const platform::ml::MLModel& decoderPrefill, std::span<const float> speakerEmbedding,
                                int speakerContextLength, int dModel, const MLMultiArray& encoderOutput,
                                const MLMultiArray& encoderMask, MagpieKvCache& cache) const {
  checkSize(speakerEmbedding, speakerContextLength, dModel);
  MLMultiArray audioEmbed({1, speakerContextLength, dModel}, MLMultiArrayDataType::float32);
  // Row-major copy: value t * dModel + d lands at [0, t, d].
  std::copy(speakerEmbedding.begin(), speakerEmbedding.end(), audioEmbed.data<float>());
  const auto outputs = decoderPrefill.prediction(MLDictionaryFeatureProvider(
      std::map<std::string, MLFeatureValue>{{"audio_embed", MLFeatureValue(audioEmbed)},
                                            {"encoder_output", MLFeatureValue(encoderOutput)},
                                            {"encoder_mask", MLFeatureValue(encoderMask)}}));
  // The cache is told that speakerContextLength positions were filled by this single call.
  cache.seedFromPrefillOutputs(outputs, speakerContextLength);
}

void MagpiePrefill::prefill(std::span<const float> speakerEmbedding, int speakerContextLength, int dModel,
                            const MLMultiArray& encoderOutput, const MLMultiArray& encoderMask,
                            MagpieKvCache& cache) const {
  checkSize(speakerEmbedding, speakerContextLength, dModel);
  const auto width = static_cast<std::size_t>(dModel);
  // The order within each frame matters: the cache adds its entries to the map before the
  // prediction and absorbs the outputs after it. Frame t therefore runs on the state left by frame
  // t - 1.
  for (int t = 0; t < speakerContextLength; ++t) {
    MLMultiArray audioEmbed({1, 1, dModel}, MLMultiArrayDataType::float32);
    // Row t spans values t * dModel up to (t + 1) * dModel; with dModel 768, row 2 starts at 1536.
    const auto row = speakerEmbedding.subspan(static_cast<std::size_t>(t) * width, width);
    std::copy(row.begin(), row.end(), audioEmbed.data<float>());
    std::map<std::string, MLFeatureValue> inputs{{"audio_embed", MLFeatureValue(audioEmbed)},
                                                 {"encoder_output", MLFeatureValue(encoderOutput)},
                                                 {"encoder_mask", MLFeatureValue(encoderMask)}};
    cache.addInputs(inputs);
    cache.absorbOutputs(decoderStep_->prediction(MLDictionaryFeatureProvider(std::move(inputs))));
  }
  logger_.info("Prefill complete: position = " + std::to_string(cache.position()));
}

std::pair<MLMultiArray, MLMultiArray> MagpiePrefill::makeUnconditional(
    const std::vector<std::int64_t>& encoderOutputShape, int maxTextLen) {
  MLMultiArray output(encoderOutputShape, MLMultiArrayDataType::float32);
  MLMultiArray mask({1, maxTextLen}, MLMultiArrayDataType::float32);
  // Only the first mask element is written. With maxTextLen 256 the mask is [1, 256] with index 0
  // set to 1, and the guard skips the write when the mask has no elements.
  if (maxTextLen > 0) mask.data<float>()[0] = 1.0f;
  return {output, mask};
}

}  // namespace VoxLattice
