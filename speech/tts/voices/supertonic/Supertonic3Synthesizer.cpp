/*
 * Turns one text chunk into audio by running the store's four models in a fixed order: the
 * duration predictor, the text encoder, the vector estimator once per step over a sampled noisy
 * latent, then the vocoder. Inputs are built from the encoded ids, the mask and the style. A
 * failure to build an array is reported as invalidTensorShape of stage "tensor", and a model
 * failure or a missing output as inferenceFailed naming the stage. The durations, divided by
 * speed, size the latent and then cut the vocoder's samples.
 */
#include "speech/tts/voices/supertonic/Supertonic3Synthesizer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "speech/tts/voices/supertonic/Supertonic3Error.h"
#include "speech/tts/voices/supertonic/Supertonic3MultiArray.h"

namespace VoxLattice {
namespace {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// Array building inside a synthesis: every failure is a tensor-shape error of stage "tensor".
template <typename T, typename Make>
MLMultiArray makeArray(std::span<const T> values, const std::vector<std::int64_t>& shape, Make make) {
  // Any std::exception from the maker is rethrown with the wanted shape and the number of values
  // given; a style of 12799 values for [1, 50, 256] gives "len=12799 (...)".
  try {
    return make(values, shape);
  } catch (const std::exception& error) {
    throw Supertonic3Error::invalidTensorShape("tensor", Supertonic3Error::shapeText(shape),
                                               "len=" + std::to_string(values.size()) + " (" + error.what() + ")");
  }
}

MLMultiArray makeFloat32(std::span<const float> values, const std::vector<std::int64_t>& shape) {
  return makeArray(values, shape, Supertonic3MultiArray::makeFloat32);
}

MLMultiArray makeInt32(std::span<const std::int32_t> values, const std::vector<std::int64_t>& shape) {
  return makeArray(values, shape, Supertonic3MultiArray::makeInt32);
}

// 1 followed by the style's dims without their first entry.
std::vector<std::int64_t> styleShape(const std::vector<std::int64_t>& dims) {
  // Only the shape changes and the values are passed whole, so they must number exactly the
  // product of the remaining dims; dims {3, 8, 16} give {1, 8, 16}, and dims of one entry or none
  // give {1}.
  std::vector<std::int64_t> shape = {1};
  if (dims.size() > 1) shape.insert(shape.end(), dims.begin() + 1, dims.end());
  return shape;
}

MLMultiArray output(const platform::ml::MLDictionaryFeatureProvider& outputs, const std::string& name,
                    const std::string& stage) {
  // A missing feature and a feature that is not a multi-array both end in the same inferenceFailed
  // error naming the output.
  const auto value = outputs.featureValue(name);
  const auto array = value ? value->multiArrayValue() : std::nullopt;
  if (!array) throw Supertonic3Error::inferenceFailed(stage, "missing '" + name + "' output");
  return *array;
}

std::string numberText(double value) {
  char text[32];
  // %g keeps the message short: 1.2e6 prints as "1.2e+06" and an infinite value as "inf".
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

}  // namespace

Supertonic3Synthesizer::Supertonic3Synthesizer(std::shared_ptr<const Supertonic3ModelStore> store,
                                               Supertonic3UnicodeProcessor processor)
    : store_(std::move(store)), processor_(std::move(processor)) {}

platform::ml::MLDictionaryFeatureProvider Supertonic3Synthesizer::predict(
    const std::string& stage, const platform::ml::MLModel& model,
    const std::map<std::string, platform::ml::MLMultiArray>& inputs) {
  // The model's own error text is kept, but the error becomes inferenceFailed for the given stage.
  try {
    return model.prediction(platform::ml::MLDictionaryFeatureProvider(inputs));
  } catch (const std::exception& error) {
    throw Supertonic3Error::inferenceFailed(stage, error.what());
  }
}

MLMultiArray Supertonic3Synthesizer::reshape(const MLMultiArray& array, const std::vector<std::int64_t>& shape) {
  // Only the element count is checked, not the dims: a float16 [1, 6] array passes for [1, 2, 3]
  // and is converted, while 5 elements fail with "count=5".
  const std::int64_t expected = Supertonic3MultiArray::elementCount(shape);
  if (expected != array.count()) {
    throw Supertonic3Error::invalidTensorShape("vector_estimator", Supertonic3Error::shapeText(shape),
                                               "count=" + std::to_string(array.count()));
  }
  // An array that already has the shape, Float32 type and contiguous storage is returned as is, so
  // no copy is made on a step where the model already emits that layout.
  if (array.shape() == shape && array.dataType() == MLMultiArrayDataType::float32 && array.isContiguous()) {
    return array;
  }
  return Supertonic3MultiArray::makeFloat32(Supertonic3MultiArray::extractFloats(array), shape);
}

Supertonic3Synthesizer::Result Supertonic3Synthesizer::infer(const std::string& text, const std::string& language,
                                                             const Supertonic3VoiceStyle& style, int totalSteps,
                                                             float speed,
                                                             const Supertonic3LatentSampler::RandomSource& rng) const {
  // Zero steps is allowed and sends the sampled noise straight to the vocoder.
  if (totalSteps < 0) {
    throw Supertonic3Error::inferenceFailed("vector_estimator",
                                            "step count must not be negative (got " + std::to_string(totalSteps) + ")");
  }
  // The processor takes batches; only row 0 of the ids and of the mask is used below, one text per
  // call.
  const Supertonic3UnicodeProcessor::Encoded encoded = processor_.encode({text}, {language});
  if (encoded.ids.empty() || encoded.mask.empty()) throw Supertonic3Error::emptyText();

  std::vector<std::int32_t> ids;
  ids.reserve(encoded.ids[0].size());
  // The model takes Int32 ids; an id outside that range is clamped rather than wrapped.
  for (const std::int64_t id : encoded.ids[0]) {
    ids.push_back(static_cast<std::int32_t>(std::clamp<std::int64_t>(id, std::numeric_limits<std::int32_t>::min(),
                                                                     std::numeric_limits<std::int32_t>::max())));
  }
  const std::vector<float>& maskRow = encoded.mask[0][0];
  const auto textLength = static_cast<std::int64_t>(ids.size());
  const MLMultiArray textIds = makeInt32(ids, {1, textLength});
  const MLMultiArray textMask = makeFloat32(maskRow, {1, 1, static_cast<std::int64_t>(maskRow.size())});
  const MLMultiArray styleTtl = makeFloat32(style.ttlValues, styleShape(style.ttlDims));
  const MLMultiArray styleDp = makeFloat32(style.dpValues, styleShape(style.dpDims));

  const auto durationOutputs = predict("duration_predictor", *store_->durationPredictor(),
                                       {{"text_ids", textIds}, {"text_mask", textMask}, {"style_dp", styleDp}});
  const std::vector<float> predicted =
      Supertonic3MultiArray::extractFloats(output(durationOutputs, "duration", "duration_predictor"));

  const Supertonic3Config config = store_->config();
  // Speeds at or below 0.05 all divide by 0.05, so 0 and -1 both stretch 0.6 s to 12 s; each
  // result is then floored at 0.05 s, so speed 100 gives 0.05 s instead of 0.006 s.
  const float divisor = speed <= 0.05f ? 0.05f : speed;
  std::vector<float> durations;
  // Example: 1.2e6 s predicted at speed 1 is finite, but times 44100 Hz exceeds 2147483647 and is
  // refused; 1.2e39 overflows float to inf and is refused too.
  for (const float value : predicted) {
    const float scaled = std::max(value / divisor, 0.05f);
    // The latent and the output are sized from the duration: it must be a finite number
    // of samples that a 32-bit count holds.
    if (!std::isfinite(value) || !std::isfinite(scaled) ||
        static_cast<double>(scaled) * config.ae.sampleRate > std::numeric_limits<std::int32_t>::max()) {
      throw Supertonic3Error::inferenceFailed("duration_predictor",
                                              "predicted duration " + numberText(value) + " s is not usable");
    }
    durations.push_back(scaled);
  }

  const auto textOutputs = predict("text_encoder", *store_->textEncoder(),
                                   {{"text_ids", textIds}, {"text_mask", textMask}, {"style_ttl", styleTtl}});
  const MLMultiArray textEmb = output(textOutputs, "text_emb", "text_encoder");

  // The sampler derives the latent's batch, channel and frame counts from the durations and the
  // config; the same dims shape both the noise and its mask.
  const Supertonic3LatentSampler::Result latent =
      Supertonic3LatentSampler::sampleNoisyLatent(durations, config.ae.sampleRate, config.ae.baseChunkSize,
                                                  config.ttl.chunkCompressFactor, config.ttl.latentDim, rng);
  const auto [bsz, channels, length] = latent.dims;
  const std::vector<std::int64_t> latentShape = {bsz, channels, length};
  MLMultiArray current = makeFloat32(latent.noisyLatent, latentShape);
  const MLMultiArray latentMask = makeFloat32(latent.latentMask, {bsz, 1, length});

  const auto vectorEstimator = store_->vectorEstimator();
  // total_step stays fixed for the run while current_step counts 0 to totalSteps - 1, both as
  // one-element Float32 arrays.
  const float total = static_cast<float>(totalSteps);
  const MLMultiArray totalStep = makeFloat32(std::span<const float>(&total, 1), {1});
  for (int step = 0; step < totalSteps; ++step) {
    const float stepValue = static_cast<float>(step);
    const MLMultiArray currentStep = makeFloat32(std::span<const float>(&stepValue, 1), {1});
    const auto outputs = predict("vector_estimator", *vectorEstimator,
                                 {{"noisy_latent", current},
                                  {"text_emb", textEmb},
                                  {"style_ttl", styleTtl},
                                  {"latent_mask", latentMask},
                                  {"text_mask", textMask},
                                  {"current_step", currentStep},
                                  {"total_step", totalStep}});
    // The output replaces the latent for the next step, forced back to the latent shape and
    // Float32 so every step and the vocoder get the same input layout.
    current = reshape(output(outputs, "denoised_latent", "vector_estimator"), latentShape);
  }

  const auto wavOutputs = predict("vocoder", *store_->vocoder(), {{"latent", current}});
  Result result;
  result.samples = Supertonic3MultiArray::extractFloats(output(wavOutputs, "wav", "vocoder"));

  // Only the first duration is used, matching the single text encoded above; an empty list gives 0
  // and so a target of 0.
  const float duration = durations.empty() ? 0.0f : durations[0];
  const auto target = static_cast<std::int64_t>(static_cast<double>(duration) * config.ae.sampleRate);
  // The cut never lengthens: keep is the smaller of the vocoder's count and duration times rate,
  // e.g. (0.6 / 1.05) s x 44100 is about 25200 samples. When keep is below 1 the samples are left
  // as the vocoder returned them.
  const std::int64_t keep = std::min(static_cast<std::int64_t>(result.samples.size()), target);
  if (keep >= 1) result.samples.resize(static_cast<size_t>(keep));
  // What the samples last, also when the vocoder gave fewer than predicted.
  result.duration = static_cast<float>(static_cast<double>(result.samples.size()) / config.ae.sampleRate);
  return result;
}

}  // namespace VoxLattice
