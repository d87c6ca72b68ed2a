/*
 * Turns 16 kHz audio into a matrix of log-probabilities, one row per frame and one column per
 * token, and places each vocabulary term's token ids on that matrix. spotKeywordsWithLogProbs
 * sends audio of up to maxModelSamples through computeWithStagedModels. There the mel-spectrogram
 * model's features feed the encoder, makeLogProbs normalizes the encoder's CTC head, and
 * trimLogProbs cuts the matrix down to the real audio. Longer audio goes through
 * computeLogProbsChunked, which runs one such pass per window and stitches the matrices together.
 * spotTerms then scores each eligible term on the finished matrix, and spotKeywordsFromLogProbs
 * accepts such a matrix directly.
 */
#include "speech/vocabulary/CtcKeywordSpotter.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/asr/ASRError.h"
#include "speech/vocabulary/UnicodeText.h"

namespace VoxLattice {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

// Formats a shape for error messages, so {1, 240} becomes "[1, 240]".
std::string describeShape(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

// Yields nullopt both when the model has no output of that name and when that output is not a
// multi-array, so callers can fall back to another name.
std::optional<MLMultiArray> outputArray(const MLDictionaryFeatureProvider& output, const std::string& name) {
  const auto value = output.featureValue(name);
  return value ? value->multiArrayValue() : std::nullopt;
}

// Wraps a count as the one-element int32 array that the models take for audio_length and
// mel_length.
MLMultiArray int32Scalar(std::int64_t value) {
  MLMultiArray array({1}, MLMultiArrayDataType::int32);
  array.data<std::int32_t>()[0] = static_cast<std::int32_t>(value);
  return array;
}

// In place: divide by the temperature (unless 1), then log-softmax in 32-bit floats.
void logSoftmax(std::vector<float>& row, float temperature) {
  if (row.empty()) return;
  if (temperature != 1.0f)
    for (float& v : row) v /= temperature;
  // Subtracting the row maximum keeps every exponent at or below 0, so exp cannot overflow for
  // large logits, and the log-softmax is unchanged. For {1, 1}: m = 1 and sum = 2, so each value
  // becomes -ln 2.
  const float m = *std::max_element(row.begin(), row.end());
  float sum = 0;
  for (float v : row) sum += std::exp(v - m);
  const float logSum = std::log(sum);
  for (float& v : row) v = v - m - logSum;
}

// The bias is applied after normalization, so a biased row no longer sums to probability 1. A
// negative blank id, or one past the row's end, leaves the row unchanged.
void applyBlankBias(std::vector<float>& row, std::int64_t blankId, float blankBias) {
  if (blankBias != 0.0f && blankId >= 0 && blankId < static_cast<std::int64_t>(row.size()))
    row[static_cast<size_t>(blankId)] -= blankBias;
}

// Rows of log-probabilities from a [1, T, V] or [1, V, 1, T] CTC output.
CtcLogProbs makeLogProbs(const MLMultiArray& output, float temperature, float blankBias, std::int64_t blankId) {
  const auto& shape = output.shape();
  std::int64_t frames = 0, classes = 0, frameStride = 0, classStride = 0;
  // Rank 3 is read as [1, frames, classes] and rank 4 as [1, classes, 1, frames]. Any other rank
  // throws before a single value is read.
  if (shape.size() == 3) {
    frames = shape[1];
    classes = shape[2];
  } else if (shape.size() == 4) {
    classes = shape[1];
    frames = shape[3];
  } else {
    throw ASRError::processingFailed("Unexpected CTC output rank: " + describeShape(shape));
  }
  // A zero-sized frame or class dimension yields an empty matrix, which the callers turn into an
  // empty result.
  if (frames < 1 || classes < 1) return {};
  // One contiguous float32 copy, read with row-major strides.
  MLMultiArray values = output;
  // The model's own buffer is reused only when it is already contiguous float32. Otherwise the
  // values are converted, so that the raw pointer below can be indexed with the computed strides.
  if (output.dataType() != MLMultiArrayDataType::float32 || !output.isContiguous()) {
    values = MLMultiArray(shape, MLMultiArrayDataType::float32);
    values.copyElements(output);
  }
  if (shape.size() == 3) {
    frameStride = classes;
    classStride = 1;
  } else {
    frameStride = 1;
    // In the rank-4 layout each class's frames lie next to each other, so moving one class skips
    // shape[2] * shape[3] values. For [1, 1025, 1, 240], element (t, v) sits at v * 240 + t.
    classStride = shape[2] * shape[3];
  }
  const float* data = values.data<float>();
  CtcLogProbs rows(static_cast<size_t>(frames));
  for (std::int64_t t = 0; t < frames; ++t) {
    auto& row = rows[static_cast<size_t>(t)];
    row.resize(static_cast<size_t>(classes));
    for (std::int64_t v = 0; v < classes; ++v) row[static_cast<size_t>(v)] = data[t * frameStride + v * classStride];
    // Normalizing each frame makes both a raw-logit head and a softmax head yield
    // log-probabilities; the blank bias is then applied to the result.
    logSoftmax(row, temperature);
    applyBlankBias(row, blankId, blankBias);
  }
  return rows;
}

// Drops the frames that only cover the zero padding after `sampleCount` real samples.
void trimLogProbs(CtcLogProbs& logProbs, std::int64_t sampleCount) {
  const auto frames = static_cast<std::int64_t>(logProbs.size());
  // Audio that fills the whole input keeps every frame. Frames are taken to cover the fixed input
  // evenly: 240 frames give 1000 samples each, so 16000 real samples keep ceil(16000 / 1000) = 16
  // frames. The result is clamped between 1 and the frame count.
  if (sampleCount >= CtcKeywordSpotter::maxModelSamples || frames < 1) return;
  const double samplesPerFrame = static_cast<double>(CtcKeywordSpotter::maxModelSamples) / static_cast<double>(frames);
  const auto needed = static_cast<std::int64_t>(std::ceil(static_cast<double>(sampleCount) / samplesPerFrame));
  logProbs.resize(static_cast<size_t>(std::max<std::int64_t>(1, std::min(frames, needed))));
}

}  // namespace

CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, std::int64_t blankId)
    : models_(std::move(models)), blankId_(blankId) {}

CtcLogProbs CtcKeywordSpotter::applyLogSoftmax(const CtcLogProbs& rawLogits, std::int64_t blankId, float temperature,
                                               float blankBias) {
  // Works on a copy of the input. Empty rows stay empty, and the blank bias uses the same bounds
  // check as the model path.
  CtcLogProbs rows = rawLogits;
  for (auto& row : rows) {
    if (row.empty()) continue;
    logSoftmax(row, temperature);
    applyBlankBias(row, blankId, blankBias);
  }
  return rows;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeWithStagedModels(
    std::span<const float> audioSamples) const {
  // Samples beyond one model input are ignored here; computeLogProbsChunked is the path that
  // covers longer audio.
  const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(audioSamples.size()), maxModelSamples);

  // The "audio" input in the form the model declares: [240000] or [1, 240000], float32 or float16.
  size_t rank = 1;
  MLMultiArrayDataType type = MLMultiArrayDataType::float32;
  const auto& inputs = models_.melSpectrogram->modelDescription().inputDescriptionsByName();
  // When the description has no constraint for "audio", the input stays a rank-1 float32 array.
  if (const auto it = inputs.find("audio"); it != inputs.end() && it->second.multiArrayConstraint) {
    rank = it->second.multiArrayConstraint->shape.size();
    if (it->second.multiArrayConstraint->dataType == MLMultiArrayDataType::float16)
      type = MLMultiArrayDataType::float16;
  }
  const std::vector<std::int64_t> audioShape =
      rank == 2 ? std::vector<std::int64_t>{1, maxModelSamples} : std::vector<std::int64_t>{maxModelSamples};
  // Only the first n samples are written into the fixed-size buffer, and audio_length tells the
  // model how many of them are real. A float16 model gets an element-wise converted copy.
  MLMultiArray samples(audioShape, MLMultiArrayDataType::float32);
  std::copy_n(audioSamples.begin(), n, samples.data<float>());
  MLMultiArray audio = samples;
  if (type != MLMultiArrayDataType::float32) {
    audio = MLMultiArray(audioShape, type);
    audio.copyElements(samples);
  }
  if (debugMode_)
    logger_.debug("CTC input: " + std::to_string(audioSamples.size()) + " samples, " + std::to_string(n) +
                  " used, audio " + audio.description());

  const auto melOutput = models_.melSpectrogram->prediction(MLDictionaryFeatureProvider(
      std::map<std::string, MLMultiArray>{{"audio", audio}, {"audio_length", int32Scalar(n)}}));
  const auto features = outputArray(melOutput, "melspectrogram_features");
  if (!features) throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");

  // The encoder's mel_length comes from the model's own mel_length output when present, and
  // otherwise from the last feature dimension. For rank-4 features it is always the third
  // dimension, which overrides the model's value.
  std::optional<std::int64_t> length;
  if (const auto melLength = outputArray(melOutput, "mel_length"); melLength && melLength->count() > 0)
    length = static_cast<std::int64_t>(melLength->value(0));
  else if (!features->shape().empty()) length = features->shape().back();
  if (features->shape().size() == 4) length = features->shape()[2];
  if (!length || *length < 1) throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");
  if (debugMode_) logger_.debug("CTC features " + features->description() + ", length " + std::to_string(*length));

  MLMultiArray one({1, 1, 1, 1}, MLMultiArrayDataType::float16);
  one.fill(1.0);
  const auto encoderOutput =
      models_.encoder->prediction(MLDictionaryFeatureProvider(std::map<std::string, MLMultiArray>{
          {"melspectrogram_features", *features}, {"mel_length", int32Scalar(*length)}, {"input_1", one}}));

  // The raw head output is preferred, and ctc_head_output is used only when it is absent. Both go
  // through the same log-softmax, so a softmax head yields a flatter matrix with the same best
  // class in each frame.
  std::optional<MLMultiArray> head = outputArray(encoderOutput, "ctc_head_raw_output");
  const char* chosen = "ctc_head_raw_output";
  if (!head) {
    head = outputArray(encoderOutput, "ctc_head_output");
    chosen = "ctc_head_output";
  }
  if (!head)
    throw ASRError::processingFailed(
        "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");
  if (debugMode_) logger_.debug(std::string("CTC output ") + chosen + ": " + head->description());

  CtcLogProbResult result;
  result.logProbs = makeLogProbs(*head, temperature_, blankBias_, blankId_);
  // Trims using n rather than the span size, so the kept frames reflect only the samples that
  // reached the model.
  trimLogProbs(result.logProbs, n);
  result.totalFrames = static_cast<std::int64_t>(result.logProbs.size());
  // This is seconds per kept frame. For 16000 samples over 16 frames, (16000 / 16) / 16000 =
  // 0.0625 s. With no frames it stays 0, which the chunked path treats as failure.
  result.frameDuration = result.totalFrames > 0 ? (static_cast<double>(n) / static_cast<double>(result.totalFrames)) /
                                                      static_cast<double>(sampleRate)
                                                : 0.0;
  result.audioSamplesUsed = n;
  if (debugMode_) logger_.debug("CTC frames kept: " + std::to_string(result.totalFrames));
  return result;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbsChunked(
    std::span<const float> audioSamples) const {
  const auto count = static_cast<std::int64_t>(audioSamples.size());
  // Windows start every 208000 samples (13 s) and each is up to 240000 long, so neighbouring
  // windows share 32000 samples. For 320000 samples the windows are [0, 240000) and [208000,
  // 320000), and the loop stops once a window reaches the end.
  const std::int64_t stride = maxModelSamples - chunkOverlapSamples;
  std::vector<CtcLogProbResult> passes;
  for (std::int64_t start = 0; start < count; start += stride) {
    const std::int64_t end = std::min(count, start + maxModelSamples);
    passes.push_back(
        computeWithStagedModels(audioSamples.subspan(static_cast<size_t>(start), static_cast<size_t>(end - start))));
    if (start + maxModelSamples >= count) break;
  }
  // The negated comparison also rejects a NaN duration. Every pass's frames are then taken to last
  // as long as the first pass's frames.
  if (passes.empty() || !(passes.front().frameDuration > 0)) return {};

  const double frameDuration = passes.front().frameDuration;
  // At 0.0625 s per frame the 2-s overlap is 32 frames, truncated toward zero.
  const auto overlapFrames = static_cast<std::int64_t>(
      (static_cast<double>(chunkOverlapSamples) / static_cast<double>(sampleRate)) / frameDuration);
  CtcLogProbs merged = std::move(passes.front().logProbs);
  for (size_t p = 1; p < passes.size(); ++p) {
    auto& frames = passes[p].logProbs;
    if (frames.empty()) continue;
    // The last k merged frames and the first frames of the new pass cover the same audio. Their
    // log-probabilities are averaged value by value, and the pass's frames after k are appended.
    // For 320000 samples, frames 208 to 239 are averaged and the second pass's 112 frames add 80
    // more, 320 in all.
    const auto k = std::min(static_cast<std::int64_t>(merged.size()), overlapFrames);
    const auto m = std::min(k, static_cast<std::int64_t>(frames.size()));
    const size_t base = merged.size() - static_cast<size_t>(m);
    for (std::int64_t i = 0; i < m; ++i) {
      auto& target = merged[base + static_cast<size_t>(i)];
      const auto& source = frames[static_cast<size_t>(i)];
      // If the two rows differ in width, only the classes they share are averaged.
      const size_t width = std::min(target.size(), source.size());
      for (size_t v = 0; v < width; ++v) target[v] = (target[v] + source[v]) * 0.5f;
    }
    for (size_t i = static_cast<size_t>(k); i < frames.size(); ++i) merged.push_back(std::move(frames[i]));
  }
  CtcLogProbResult result;
  result.totalFrames = static_cast<std::int64_t>(merged.size());
  result.logProbs = std::move(merged);
  result.frameDuration = frameDuration;
  // Counts every input sample, whereas a single pass caps the count at maxModelSamples.
  result.audioSamplesUsed = count;
  return result;
}

std::vector<CtcKeywordSpotter::KeywordDetection> CtcKeywordSpotter::spotTerms(
    const CtcLogProbs& logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
  namespace C = ContextBiasingConstants;
  std::vector<KeywordDetection> detections;
  const auto totalFrames = static_cast<std::int64_t>(logProbs.size());
  for (const auto& term : customVocabulary.terms) {
    // Length is measured in graphemes, so a term exactly minTermLength long still takes part.
    if (static_cast<std::int64_t>(unicode::graphemes(term.text()).size()) < customVocabulary.minTermLength) {
      if (debugMode_) logger_.debug("Skipping short term: " + term.text());
      continue;
    }
    // A present ctcTokenIds wins even when it is empty; the term is then skipped rather than
    // falling back to tokenIds.
    const auto& ids = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
    if (!ids || ids->empty()) {
      if (debugMode_) logger_.debug("Skipping term without token ids: " + term.text());
      continue;
    }
    const auto tokenCount = static_cast<std::int64_t>(ids->size());
    // With a minimum score, longer terms get a lower bar: with a baseline of 3 tokens and 1 per
    // extra token, 5 tokens at minScore -10 give -10 - (5 - 3) * 1 = -12. Without a minimum score,
    // every term uses the default whatever its length.
    const float threshold = minScore ? *minScore - static_cast<float>(std::max<std::int64_t>(
                                                       0, tokenCount - C::baselineTokenCountForThreshold)) *
                                                       C::thresholdRelaxationPerToken
                                     : C::defaultMinSpotterScore;
    // Times are frame indices multiplied by frameDuration, so frame 8 at 0.0625 s starts at 0.5 s.
    // Every detection carries the frame count of the whole matrix.
    for (const auto& match : CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, *ids, threshold, true))
      detections.push_back({term, match.score, totalFrames, match.startFrame, match.endFrame,
                            static_cast<double>(match.startFrame) * frameDuration,
                            static_cast<double>(match.endFrame) * frameDuration});
  }
  return detections;
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(
    std::span<const float> audioSamples, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
  if (audioSamples.empty()) return {};
  // Exactly maxModelSamples still runs as one pass; a single sample more switches to overlapping
  // windows.
  CtcLogProbResult computed = static_cast<std::int64_t>(audioSamples.size()) > maxModelSamples
                                  ? computeLogProbsChunked(audioSamples)
                                  : computeWithStagedModels(audioSamples);
  // A model output with no frames yields an empty result, with no detections and a duration of
  // zero.
  if (computed.logProbs.empty()) return {};
  SpotKeywordsResult result;
  result.detections = spotTerms(computed.logProbs, computed.frameDuration, customVocabulary, minScore);
  result.totalFrames = static_cast<std::int64_t>(computed.logProbs.size());
  result.logProbs = std::move(computed.logProbs);
  result.frameDuration = computed.frameDuration;
  return result;
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsFromLogProbs(
    const CtcLogProbs& logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
  // An empty matrix returns an empty result whose frameDuration is 0 rather than the value passed
  // in.
  if (logProbs.empty()) return {};
  SpotKeywordsResult result;
  result.detections = spotTerms(logProbs, frameDuration, customVocabulary, minScore);
  // Copies the caller's matrix into the result.
  result.logProbs = logProbs;
  result.frameDuration = frameDuration;
  result.totalFrames = static_cast<std::int64_t>(logProbs.size());
  return result;
}

}  // namespace VoxLattice
