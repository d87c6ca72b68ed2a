/*
 * Runs the seven Kokoro models in a fixed order, passing each stage's named outputs to the next
 * and converting arrays to the float16 or float32 type that the next model takes. Chain looks up
 * each stage's model in the store just before it runs, times only the prediction, and turns
 * platform ML errors into stage-named errors. outputArray reports any missing output, and
 * frameCounts turns postAlbert's durations into whole frame counts. Those counts feed both the
 * alignment model and the frame total that is checked against the cap.
 */
#include "speech/tts/voices/kokoro/ZododiVavSynthesizer.h"

#include <chrono>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>

#include "platform/ml/MLError.h"
#include "speech/tts/voices/kokoro/ZododiVavArrays.h"
#include "speech/tts/voices/kokoro/common/ZododiVavConstants.h"
#include "speech/tts/voices/kokoro/common/ZododiVavError.h"

namespace VoxLattice {
namespace {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using Features = std::map<std::string, MLMultiArray>;

// Both style vectors must hold exactly this many values, and they are sent as [1, 128].
constexpr std::size_t kStyleSize = 128;
// A count above the cap already fails; clamping keeps the sum from overflowing.
constexpr std::int64_t kFrameClamp = ZododiVavConstants::maxAcousticFrames + 1;

// Returns a reference, so Chain can write a stage's time straight into the matching field; a value
// outside the enumerators falls back to albert.
double& timingOf(ZododiVavStageTimings& timings, ZododiVavStage stage) {
  switch (stage) {
    case ZododiVavStage::albert: return timings.albert;
    case ZododiVavStage::postAlbert: return timings.postAlbert;
    case ZododiVavStage::alignment: return timings.alignment;
    case ZododiVavStage::prosody: return timings.prosody;
    case ZododiVavStage::noise: return timings.noise;
    case ZododiVavStage::vocoder: return timings.vocoder;
    case ZododiVavStage::tail: return timings.tail;
  }
  return timings.albert;
}

// Holds references to the store and to the timings, so both must outlive the Chain; in synthesize
// the timings belong to the result being built.
class Chain {
 public:
  Chain(const ZododiVavModelStore& store, ZododiVavStageTimings& timings) : store_(store), timings_(timings) {}

  // Runs one stage; only the prediction call is timed.
  MLDictionaryFeatureProvider predict(ZododiVavStage stage, const Features& inputs) const {
    // A stage whose model is absent fails with the bundle name, for example
    // "KokoroAlbert.mlmodelc", before any input is built.
    const auto model = store_.loadedModel(stage);
    if (!model) throw ZododiVavError::modelNotLoaded(std::string(bundleName(stage)));
    const MLDictionaryFeatureProvider provider(inputs);
    const auto start = std::chrono::steady_clock::now();
    try {
      auto out = model->prediction(provider);
      // The time is written only after a successful prediction, so a stage that throws leaves its
      // field at 0.
      timingOf(timings_, stage) =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      return out;
    } catch (const platform::ml::MLError&) {
      // Only MLError is wrapped, with the original kept as the underlying exception; any other
      // exception passes through unchanged.
      throw ZododiVavError::predictionFailed(std::string(rawValue(stage)), std::current_exception());
    }
  }

 private:
  const ZododiVavModelStore& store_;
  ZododiVavStageTimings& timings_;
};

// A missing key and a value that is not an array are both reported as "nil".
MLMultiArray outputArray(const MLDictionaryFeatureProvider& outputs, const std::string& key, ZododiVavStage stage) {
  const auto value = outputs.featureValue(key);
  const auto array = value ? value->multiArrayValue() : std::nullopt;
  if (!array) {
    throw ZododiVavError::unexpectedOutputShape(std::string(rawValue(stage)), "MLMultiArray for '" + key + "'", "nil");
  }
  return *array;
}

// The output is copied into a new float16 array of the same shape, which is the type the next
// stage takes.
MLMultiArray rebuild16(const MLDictionaryFeatureProvider& outputs, const std::string& key, ZododiVavStage stage) {
  const MLMultiArray source = outputArray(outputs, key, stage);
  return ZododiVavArrays::float16Array(source.shape(), source);
}

MLMultiArray copy16(const MLMultiArray& source) { return ZododiVavArrays::float16Array(source.shape(), source); }

// Frame counts of the "duration" values: rounded, at least 1, each clamped past the cap.
std::vector<std::int32_t> frameCounts(const std::vector<float>& durations) {
  std::vector<std::int32_t> counts;
  counts.reserve(durations.size());
  for (const float duration : durations) {
    // NaN or infinity cannot be rounded into a count, so it is reported as an unexpected
    // postAlbert output.
    if (!std::isfinite(duration)) {
      throw ZododiVavError::unexpectedOutputShape(std::string(rawValue(ZododiVavStage::postAlbert)), "finite durations",
                                                  std::to_string(duration));
    }
    // std::round sends halves away from zero, so 1.5 becomes 2 and 2.5 becomes 3; 0.4, 0 and -3
    // all round to at most 0 and are raised to 1; 60000 is held at the clamp value.
    const double rounded = std::round(static_cast<double>(duration));
    counts.push_back(static_cast<std::int32_t>(std::clamp<double>(rounded, 1.0, static_cast<double>(kFrameClamp))));
  }
  return counts;
}

}  // namespace

ZododiVavSynthesisResult ZododiVavSynthesizer::synthesize(std::span<const std::int32_t> inputIds,
                                                          std::span<const float> styleS,
                                                          std::span<const float> styleTimbre, float speed,
                                                          const ZododiVavModelStore& store) {
  // Checked before any array is built, so a wrong-length slice fails without touching the models.
  if (styleS.size() != kStyleSize || styleTimbre.size() != kStyleSize) {
    throw std::logic_error("style vectors must hold 128 values each");
  }
  const auto tokens = static_cast<std::int64_t>(inputIds.size());
  // The mask is all ones, one for each id, since the whole sequence is real input.
  const MLMultiArray ids = ZododiVavArrays::int32Array({1, tokens}, inputIds);
  const MLMultiArray mask = ZododiVavArrays::int32Array({1, tokens}, std::vector<std::int32_t>(inputIds.size(), 1));
  // style_s travels as float16, so a value too large for float16 reaches the model as infinity.
  const MLMultiArray style16 = ZododiVavArrays::float16Array({1, 128}, styleS);
  const MLMultiArray timbre32 = ZododiVavArrays::float32Array({1, 128}, styleTimbre);
  // The timbre is built twice: float32 for the noise model and float16 for the vocoder.
  const MLMultiArray timbre16 = ZododiVavArrays::float16Array({1, 128}, styleTimbre);
  const MLMultiArray speed16 = ZododiVavArrays::float16Array({1}, std::vector<float>{speed});

  ZododiVavSynthesisResult result;
  const Chain chain(store, result.timings);

  const auto albert = chain.predict(ZododiVavStage::albert, {{"input_ids", ids}, {"attention_mask", mask}});
  const MLMultiArray bertDur = rebuild16(albert, "bert_dur", ZododiVavStage::albert);

  const auto postAlbert = chain.predict(
      ZododiVavStage::postAlbert,
      {{"bert_dur", bertDur}, {"input_ids", ids}, {"style_s", style16}, {"speed", speed16}, {"attention_mask", mask}});
  const std::vector<std::int32_t> counts =
      frameCounts(ZododiVavArrays::readFloats(outputArray(postAlbert, "duration", ZododiVavStage::postAlbert)));
  // Each count is at most the cap plus one, so the 64-bit sum cannot overflow; for example, three
  // tokens of 667 frames sum to 2001 and are refused, while four of 500 sum to exactly 2000 and
  // pass.
  std::int64_t frames = 0;
  for (const std::int32_t count : counts) frames += count;
  if (!counts.empty() && frames > ZododiVavConstants::maxAcousticFrames) {
    throw ZododiVavError::acousticFramesExceedCap(frames, ZododiVavConstants::maxAcousticFrames);
  }
  // The clamped counts, not the raw durations, are what the alignment model receives as int32 [1,
  // L].
  const MLMultiArray predDur = ZododiVavArrays::int32Array({1, static_cast<std::int64_t>(counts.size())}, counts);
  const MLMultiArray d = rebuild16(postAlbert, "d", ZododiVavStage::postAlbert);
  const MLMultiArray tEn = rebuild16(postAlbert, "t_en", ZododiVavStage::postAlbert);

  const auto alignment = chain.predict(ZododiVavStage::alignment, {{"pred_dur", predDur}, {"d", d}, {"t_en", tEn}});
  const MLMultiArray en = rebuild16(alignment, "en", ZododiVavStage::alignment);
  const MLMultiArray asr = rebuild16(alignment, "asr", ZododiVavStage::alignment);

  const auto prosody = chain.predict(ZododiVavStage::prosody, {{"en", en}, {"style_s", style16}});
  const MLMultiArray f0 = outputArray(prosody, "F0", ZododiVavStage::prosody);
  const MLMultiArray n = outputArray(prosody, "N", ZododiVavStage::prosody);
  // F0 goes to the noise model as float32; a float16 copy of it is made later for the vocoder.
  const MLMultiArray f0Float = ZododiVavArrays::float32Array(f0.shape(), f0);

  const auto noise = chain.predict(ZododiVavStage::noise, {{"F0_curve", f0Float}, {"style_timbre", timbre32}});
  const MLMultiArray f016 = copy16(f0);
  const MLMultiArray n16 = copy16(n);
  const MLMultiArray source0 = rebuild16(noise, "x_source_0", ZododiVavStage::noise);
  const MLMultiArray source1 = rebuild16(noise, "x_source_1", ZododiVavStage::noise);

  const auto vocoder = chain.predict(ZododiVavStage::vocoder, {{"asr", asr},
                                                               {"F0_curve", f016},
                                                               {"N_pred", n16},
                                                               {"x_source_0", source0},
                                                               {"x_source_1", source1},
                                                               {"style_timbre", timbre16}});
  const MLMultiArray xPreOut = outputArray(vocoder, "x_pre", ZododiVavStage::vocoder);
  // The vocoder's x_pre is converted to float32 before it goes to the tail model.
  const MLMultiArray xPre = ZododiVavArrays::float32Array(xPreOut.shape(), xPreOut);

  const auto tail = chain.predict(ZododiVavStage::tail, {{"x_pre", xPre}});
  // The tail's audio is copied out without scaling or trimming.
  result.samples = ZododiVavArrays::readFloats(outputArray(tail, "audio", ZododiVavStage::tail));
  result.sampleRate = ZododiVavConstants::sampleRate;
  result.encoderTokens = tokens;
  // acousticFrames is the same sum that passed the cap check, so it is never above 2000.
  result.acousticFrames = frames;
  return result;
}

}  // namespace VoxLattice
