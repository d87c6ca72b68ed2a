/*
 * Runs one StyleTTS2 synthesis as a fixed chain of eight model predictions. The helpers at the top
 * turn each stage's outputs into float or int32 arrays for the next stage. Each model is fetched
 * from the shared store just before its stage runs. Every prediction, output lookup and size check
 * throws a StyleTTS2Error naming its stage, so a model whose sizes disagree stops the chain there.
 * The token count N fixes most shapes: BERT and the sampler work at a padded length T, and the
 * rounded durations set the frame count that every later stage runs over.
 */
#include "speech/tts/voices/styletts2/StyleTTS2Synthesizer.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "speech/tts/voices/styletts2/StyleTTS2Constants.h"
#include "speech/tts/voices/styletts2/StyleTTS2Error.h"
#include "speech/tts/voices/styletts2/StyleTTS2GlueOps.h"
#include "speech/tts/voices/styletts2/StyleTTS2MultiArray.h"
#include "speech/tts/voices/styletts2/StyleTTS2NoiseSource.h"

namespace VoxLattice {
namespace {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using Inputs = std::map<std::string, MLMultiArray>;

// Channel count the decoder front must produce, as 512 x 2·frames values; the upsampling decoder
// is then fed x_pre with exactly this shape.
constexpr int kDecoderChannels = 512;

// Formats a shape for error text, e.g. dims({1, 512, 16}) gives the "[1, 512, 16]" that the tests
// expect from the decoder_pre check.
std::string dims(std::initializer_list<std::int64_t> values) { return StyleTTS2Error::shapeText(values); }

// Any std::exception from the prediction is rethrown as inferenceFailed carrying the stage name
// and the original message, so a caller can tell which of the eight stages failed.
MLDictionaryFeatureProvider predict(const std::string& stage, const MLModel& model, const Inputs& inputs) {
  try {
    return model.prediction(MLDictionaryFeatureProvider(inputs));
  } catch (const std::exception& error) {
    throw StyleTTS2Error::inferenceFailed(stage, error.what());
  }
}

// Array building inside a synthesis: a count that disagrees with the shape names the stage.
MLMultiArray floats(const std::string& stage, std::span<const float> values, const std::vector<std::int64_t>& shape) {
  // Only a StyleTTS2Error from array creation is rewrapped, reported against the full shape; e.g.
  // 790 mel values for 10 frames would read "expected [1, 1, 80, 10], got 790 values" under the
  // stage passed in.
  try {
    return StyleTTS2MultiArray::makeFloat32(values, shape);
  } catch (const StyleTTS2Error& error) {
    throw StyleTTS2Error::invalidTensorShape(stage, StyleTTS2Error::shapeText(shape),
                                             std::to_string(values.size()) + " values");
  }
}

// Unlike floats, any error from makeInt32 passes through unchanged and without a stage name.
MLMultiArray ints(std::span<const std::int32_t> values, const std::vector<std::int64_t>& shape) {
  return StyleTTS2MultiArray::makeInt32(values, shape);
}

// The single declared output of a stage.
MLMultiArray singleOutput(const std::string& stage, const MLModel& model, const MLDictionaryFeatureProvider& outputs) {
  // Only the first declared output is read. No declared output, and a value that is absent or not
  // a multi-array, both give the same "no output value" failure.
  const auto& declared = model.modelDescription().outputDescriptions();
  if (declared.empty()) throw StyleTTS2Error::inferenceFailed(stage, "no output value");
  const auto value = outputs.featureValue(declared.front().name);
  const auto array = value ? value->multiArrayValue() : std::nullopt;
  if (!array) throw StyleTTS2Error::inferenceFailed(stage, "no output value");
  return *array;
}

// Exactly `count` declared outputs, taken in ascending order of their names.
std::vector<MLMultiArray> sortedOutputs(const std::string& stage, const MLModel& model,
                                        const MLDictionaryFeatureProvider& outputs, size_t count) {
  // The declared count must match exactly; a duration predictor declaring three outputs fails here
  // with "expected 2 outputs, got 3", before any value is read.
  const auto& byName = model.modelDescription().outputDescriptionsByName();
  if (byName.size() != count) {
    throw StyleTTS2Error::inferenceFailed(
        stage, "expected " + std::to_string(count) + " outputs, got " + std::to_string(byName.size()));
  }
  std::vector<MLMultiArray> arrays;
  for (const auto& [name, description] : byName) {
    const auto value = outputs.featureValue(name);
    const auto array = value ? value->multiArrayValue() : std::nullopt;
    if (!array) throw StyleTTS2Error::inferenceFailed(stage, "missing output value(s)");
    arrays.push_back(*array);
  }
  return arrays;
}

// The value count divided by `divisor`, which must divide it into at least one row.
int widthOf(const std::string& stage, size_t count, int divisor, const std::string& expected) {
  // Rejects a non-positive divisor, an empty array, a count that is not a multiple, and a quotient
  // too big for int. E.g. 96 values with N = 3 give a width of 32, while 95 values throw with "95
  // values".
  if (divisor <= 0 || count == 0 || count % static_cast<size_t>(divisor) != 0 ||
      count / static_cast<size_t>(divisor) > static_cast<size_t>(std::numeric_limits<int>::max())) {
    throw StyleTTS2Error::invalidTensorShape(stage, expected, std::to_string(count) + " values");
  }
  return static_cast<int>(count / static_cast<size_t>(divisor));
}

void requireStyle(const std::string& stage, size_t count) {
  // Both style vectors must hold exactly styleDim values. The message names 256, matching the [1,
  // 256] features the sampler is fed; a 255-value reference style is refused here.
  if (count != static_cast<size_t>(StyleTTS2Constants::styleDim)) {
    throw StyleTTS2Error::invalidTensorShape(stage, "256 values", std::to_string(count) + " values");
  }
}

}  // namespace

// The store is shared. Models are only fetched from it inside synthesize, so an unloaded store
// fails at the first stage rather than here.
StyleTTS2Synthesizer::StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store) : store_(std::move(store)) {}

std::vector<float> StyleTTS2Synthesizer::synthesize(std::span<const std::int32_t> tokenIds,
                                                    std::span<const float> referenceMel, int referenceMelFrames,
                                                    float alpha, float beta, std::uint64_t noiseSeed) const {
  using namespace StyleTTS2GlueOps;
  // Both checks run before any model: no ids is invalidTensorShape, and more ids than the largest
  // bucket is noBucketAvailable (257 ids report "max bucket = 256").
  const auto n64 = static_cast<std::int64_t>(tokenIds.size());
  if (n64 == 0) throw StyleTTS2Error::invalidTensorShape("text_encoder", "[1, N] with N >= 1", "[1, 0]");
  if (n64 > StyleTTS2Constants::bucketTokenSizes.back()) throw StyleTTS2Error::noBucketAvailable(n64);
  const int n = static_cast<int>(n64);
  // Up to defaultBertTokens ids run at that length, and longer inputs at the bucket resolved for
  // n. In the tests 2 ids run at T = 57 and 58 ids at T = 64.
  const int t = n <= StyleTTS2Constants::defaultBertTokens ? StyleTTS2Constants::defaultBertTokens
                                                           : StyleTTS2ModelStore::resolveBucket(n);
  // Guards the padding and the d_en cut below, which both assume T is at least N.
  if (t < n) throw StyleTTS2Error::textTooLong(n, t);

  // Text encoder: t_en [w, N].
  const std::vector<float> zerosN(static_cast<size_t>(n), 0.0f);
  const auto textEncoder = store_->textEncoder();
  const std::int32_t length = n;
  // The text encoder gets the unpadded ids as [1, N], the length as a one-element int array, and a
  // zero float mask of length N; the same zero mask is reused by the duration predictor.
  const auto textOut = predict("text_encoder", *textEncoder,
                               {{"tokens", ints(tokenIds, {1, n})},
                                {"input_lengths", ints(std::span<const std::int32_t>(&length, 1), {1})},
                                {"text_mask", floats("text_encoder", zerosN, {1, n})}});
  const std::vector<float> tEn =
      StyleTTS2MultiArray::extractFloats(singleOutput("text_encoder", *textEncoder, textOut));
  // w is the text encoder's channel count, values divided by N.
  const int w = widthOf("text_encoder", tEn.size(), n, "[1, w, " + std::to_string(n) + "]");

  // BERT at the padded length T: bertDur [T, C_b] and d_en [C, T] cut to [C, N].
  std::vector<std::int32_t> padded(tokenIds.begin(), tokenIds.end());
  // Pads with id 0 up to T. The mask marks the N real positions with 1 and the padding with 0; for
  // N = 2, T = 57 it is {1, 1, 0, ..., 0}.
  padded.resize(static_cast<size_t>(t), 0);
  std::vector<std::int32_t> mask(static_cast<size_t>(t), 0);
  std::fill_n(mask.begin(), n, 1);
  const auto bert = store_->bertModel(n);
  const auto bertOut =
      predict("bert", *bert, {{"tokens", ints(padded, {1, t})}, {"attention_mask", ints(mask, {1, t})}});
  // After the name sort the first output is taken as bertDur and the second as d_en, which holds
  // for outputs named bert_dur and d_en.
  const auto bertArrays = sortedOutputs("bert", *bert, bertOut, 2);
  const std::vector<float> bertDur = StyleTTS2MultiArray::extractFloats(bertArrays[0]);
  // cb is bertDur's width, values divided by T, and it shapes the sampler's embedding input.
  const int cb = widthOf("bert", bertDur.size(), t, "[1, " + std::to_string(t) + ", C]");
  const auto dEnShape = bertArrays[1].shape();
  // d_en must be exactly rank 3, with batch 1, at least one channel and T on the last axis; a [3,
  // 57] output is refused here.
  if (dEnShape.size() != 3 || dEnShape[2] != t || dEnShape[0] != 1 || dEnShape[1] < 1) {
    throw StyleTTS2Error::invalidTensorShape("bert.d_en", "[1, C, " + std::to_string(t) + "]",
                                             StyleTTS2Error::shapeText(dEnShape));
  }
  const std::vector<float> dEnFull = StyleTTS2MultiArray::extractFloats(bertArrays[1]);
  const auto c = static_cast<int>(dEnShape[1]);
  // Keeps the first N of each channel's T columns. Row ch starts at ch·T in the full array and at
  // ch·N in dEn; for C = 3, T = 57, N = 2 the kept elements are 0-1, 57-58 and 114-115.
  std::vector<float> dEn(static_cast<size_t>(c) * static_cast<size_t>(n));
  for (int ch = 0; ch < c; ++ch) {
    std::copy_n(dEnFull.begin() + static_cast<std::ptrdiff_t>(ch) * t, n,
                dEn.begin() + static_cast<std::ptrdiff_t>(ch) * n);
  }

  // Reference encoder: refS, 256 values.
  const auto refEncoder = store_->refEncoder();
  // The mel is fed as [1, 1, 80, frames], so its length must be 80 x referenceMelFrames, e.g. 800
  // values for 10 frames.
  const auto refOut = predict("ref_encoder", *refEncoder,
                              {{"mel", floats("ref_encoder", referenceMel, {1, 1, 80, referenceMelFrames})}});
  const std::vector<float> refS = StyleTTS2MultiArray::extractFloats(singleOutput("ref_encoder", *refEncoder, refOut));
  requireStyle("ref_encoder", refS.size());

  // Diffusion sampler with the seeded noise: sPred, 256 values.
  StyleTTS2NoiseSource noise(noiseSeed);
  // Both draws come from one seeded source in this order (256 values, then 4 x 256), so the seed
  // fixes both; reordering the draws would change every waveform for a given seed.
  const std::vector<float> noiseInit = noise.nextGaussianArray(StyleTTS2Constants::styleDim);
  const std::vector<float> noisesAux = noise.nextGaussianArray(4 * StyleTTS2Constants::styleDim);
  const auto sampler = store_->samplerModel(n);
  // The embedding is bertDur viewed as [1, T, cb], and the features are the reference style refS.
  const auto samplerOut = predict("fused_diffusion_sampler", *sampler,
                                  {{"noise_init", floats("fused_diffusion_sampler", noiseInit, {1, 1, 256})},
                                   {"noises_aux", floats("fused_diffusion_sampler", noisesAux, {4, 1, 1, 256})},
                                   {"embedding", floats("fused_diffusion_sampler", bertDur, {1, t, cb})},
                                   {"features", floats("fused_diffusion_sampler", refS, {1, 256})}});
  const std::vector<float> sPred =
      StyleTTS2MultiArray::extractFloats(singleOutput("fused_diffusion_sampler", *sampler, samplerOut));
  requireStyle("fused_diffusion_sampler", sPred.size());

  // The blend's s128 half feeds the duration predictor and the F0 source, and its ref128 half
  // feeds both decoders.
  const BlendedStyle style = blendStyle(sPred, refS, alpha, beta);

  // Duration predictor: d [N, h] and the logits [1, N, B].
  const auto durationPredictor = store_->durationPredictor();
  const auto durationOut = predict("duration_predictor", *durationPredictor,
                                   {{"d_en", floats("duration_predictor", dEn, {1, c, n})},
                                    {"s", floats("duration_predictor", style.s128, {1, 128})},
                                    {"text_mask", floats("duration_predictor", zerosN, {1, n})}});
  // After the name sort the first output is taken as d and the second as the logits, which holds
  // for outputs named d and duration_logits.
  const auto durationArrays = sortedOutputs("duration_predictor", *durationPredictor, durationOut, 2);
  const std::vector<float> d = StyleTTS2MultiArray::extractFloats(durationArrays[0]);
  const int h = widthOf("duration_predictor", d.size(), n, "[1, " + std::to_string(n) + ", h]");
  const auto logitShape = durationArrays[1].shape();
  // Only a rank-3 logit array is checked against N here; other ranks go on to roundDurations with
  // their shape. The tests show a [2, 3] array still refused further on, under duration_logits.
  if (logitShape.size() == 3 && logitShape[1] != n) {
    throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, " + std::to_string(n) + ", B]",
                                             StyleTTS2Error::shapeText(logitShape));
  }
  const std::vector<int> durations = roundDurations(StyleTTS2MultiArray::extractFloats(durationArrays[1]), logitShape);
  const Alignment alignment = buildAlignmentMatrix(durations);
  // The frame count comes from the summed rounded durations and sets the time axis of every later
  // stage.
  const int frames = alignment.totalFrames;
  logger_.info("StyleTTS2 alignment: " + std::to_string(n) + " tokens \u2192 " + std::to_string(frames) + " frames");

  // Token features over their frames, shifted by one frame.
  std::vector<float> en = matmulAligned(transposeLast2D(d, n, h), h, n, alignment.matrix, frames);
  // d is [N, h], so it is transposed to [h, N] first. Both it and t_en [w, N] are then multiplied
  // by the token-to-frame alignment, giving [h, frames] and [w, frames].
  std::vector<float> asr = matmulAligned(tEn, w, n, alignment.matrix, frames);
  // The same shift is applied to both or to neither, so en and asr stay frame-aligned for the
  // decoder front.
  if (StyleTTS2Constants::applyHifiganAsrShift) {
    en = hifiganShift(en, h, frames);
    asr = hifiganShift(asr, w, frames);
  }

  // F0, noise and harmonic source.
  const auto source = store_->fusedF0nHarSource();
  const auto sourceOut = predict("fused_f0n_har_source", *source,
                                 {{"en", floats("fused_f0n_har_source", en, {1, h, frames})},
                                  {"s", floats("fused_f0n_har_source", style.s128, {1, 128})}});
  // The three outputs are taken in name order as F0, noise and harmonic source; their lengths are
  // not checked here.
  const auto sourceArrays = sortedOutputs("fused_f0n_har_source", *source, sourceOut, 3);
  const std::vector<float> f0 = StyleTTS2MultiArray::extractFloats(sourceArrays[0]);
  const std::vector<float> noiseSource = StyleTTS2MultiArray::extractFloats(sourceArrays[1]);
  const std::vector<float> har = StyleTTS2MultiArray::extractFloats(sourceArrays[2]);

  // Decoder front: x_pre [512, 2F].
  const auto decoderPre = store_->decoderPre();
  // F0 and noise are passed as [1, K] at whatever lengths the source stage produced.
  const auto preOut =
      predict("decoder_pre", *decoderPre,
              {{"asr", floats("decoder_pre", asr, {1, w, frames})},
               {"f0_pred", floats("decoder_pre", f0, {1, static_cast<std::int64_t>(f0.size())})},
               {"n_pred", floats("decoder_pre", noiseSource, {1, static_cast<std::int64_t>(noiseSource.size())})},
               {"ref", floats("decoder_pre", style.ref128, {1, 128})}});
  const std::vector<float> xPre = StyleTTS2MultiArray::extractFloats(singleOutput("decoder_pre", *decoderPre, preOut));
  // The decoder front must return 512 x 2·frames values. With 2 tokens at 4 frames each that is
  // [1, 512, 16]; an output of 16 values is refused.
  const std::int64_t doubled = 2 * static_cast<std::int64_t>(frames);
  if (static_cast<std::int64_t>(xPre.size()) != kDecoderChannels * doubled) {
    throw StyleTTS2Error::invalidTensorShape("decoder_pre", dims({1, kDecoderChannels, doubled}),
                                             std::to_string(xPre.size()) + " values");
  }

  // Upsampling decoder: the waveform.
  const auto decoderUpsample = store_->decoderUpsample();
  // The harmonic source is passed as [1, 1, L] at its own length.
  const auto waveOut =
      predict("decoder_upsample", *decoderUpsample,
              {{"x_pre", floats("decoder_upsample", xPre, {1, kDecoderChannels, doubled})},
               {"ref", floats("decoder_upsample", style.ref128, {1, 128})},
               {"har_source", floats("decoder_upsample", har, {1, 1, static_cast<std::int64_t>(har.size())})}});
  std::vector<float> waveform =
      StyleTTS2MultiArray::extractFloats(singleOutput("decoder_upsample", *decoderUpsample, waveOut));
  const auto trim = static_cast<size_t>(StyleTTS2Constants::tailTrimSamples);
  // A waveform no longer than the trim becomes empty rather than underflowing: 40 samples give
  // none, and 51 give 1.
  waveform.resize(waveform.size() > trim ? waveform.size() - trim : 0);
  return waveform;
}

}  // namespace VoxLattice
