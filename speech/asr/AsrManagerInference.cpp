// The recogniser's model inference pass and the small operations that turn its hypotheses
// into results.
#include <algorithm>
#include <cmath>

#include "speech/asr/ASRConstants.h"
#include "speech/asr/ASRError.h"
#include "speech/asr/AsrManager.h"
#include "speech/asr/CancellationError.h"
#include "speech/asr/MLArrayCache.h"
#include "speech/asr/SequenceMatcher.h"
#include "speech/asr/TdtDecoderV2.h"
#include "speech/asr/TdtDecoderV3.h"
#include "speech/asr/TokenText.h"

namespace VoxLattice {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;

namespace {

// std::set iterates in sorted order, so names come out alphabetically, separated by ", ".
std::string joinSorted(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// The encoder's inputs, by name, from the preprocessor's output or else from its inputs.
MLDictionaryFeatureProvider prepareEncoderInput(const MLModel& encoder,
                                                const MLDictionaryFeatureProvider& preprocessorOutput,
                                                const MLFeatureProvider& originalInput) {
  // When the preprocessor output already holds every input the encoder declares, it is passed on
  // unchanged; otherwise each input is looked up in that output and then in the preprocessor's own
  // inputs.
  const auto& names = encoder.modelDescription().inputDescriptionsByName();
  const bool complete = std::all_of(names.begin(), names.end(), [&](const auto& entry) {
    return preprocessorOutput.featureValue(entry.first).has_value();
  });
  if (complete) return preprocessorOutput;
  std::map<std::string, MLFeatureValue> features;
  for (const auto& [name, description] : names) {
    std::optional<MLFeatureValue> value = preprocessorOutput.featureValue(name);
    if (!value) value = originalInput.featureValue(name);
    if (!value)
      throw ASRError::processingFailed("Missing required encoder input: " + name +
                                       ". Available inputs: " + joinSorted(preprocessorOutput.featureNames()) +
                                       ", fallback inputs: " + joinSorted(originalInput.featureNames()));
    features.emplace(name, *value);
  }
  return MLDictionaryFeatureProvider(std::move(features));
}

// Throws processingFailed with `message` when the feature is missing, is not a multi-array, or has
// no elements.
MLMultiArray readArray(const MLFeatureProvider& features, const std::string& name, const std::string& message) {
  const std::optional<MLFeatureValue> value = features.featureValue(name);
  std::optional<MLMultiArray> array = value ? value->multiArrayValue() : std::nullopt;
  if (!array || array->count() < 1) throw ASRError::processingFailed(message);
  return *array;
}

// Gives a pooled array back to the shared pool on every way out of a pass.
class PooledArrayReturn {
 public:
  // The destructor returns the array to the pool, so a throwing prediction, a failed output read
  // or a cancellation still gives it back.
  explicit PooledArrayReturn(MLMultiArray array) : array_(std::move(array)) {}
  ~PooledArrayReturn() { sharedMLArrayCache().returnArray(array_); }
  PooledArrayReturn(const PooledArrayReturn&) = delete;
  PooledArrayReturn& operator=(const PooledArrayReturn&) = delete;

 private:
  MLMultiArray array_;
};

}  // namespace

AsrManager::InferenceResult AsrManager::executeMLInferenceWithTimings(
    std::span<const float> samples, std::optional<int> originalLength, std::optional<int> actualAudioFrames,
    TdtDecoderState& decoderState, int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset,
    std::optional<Language> language, std::stop_token stopToken) {
  const MLDictionaryFeatureProvider input = preparePreprocessorInput(samples, originalLength);
  // The guard is built right after the input, before the model checks, because
  // preparePreprocessorInput has already taken the audio array from the pool.
  const PooledArrayReturn poolReturn(input.multiArray("audio_signal"));

  // One snapshot serves the whole pass; the mutex is not held during any prediction, so install or
  // cleanup may run alongside without changing this pass.
  const Models models = snapshot();
  if (!models.preprocessor) throw ASRError::notInitialized();

  // Cancellation is checked only before each model call, not while a prediction runs.
  CancellationError::checkCancellation(stopToken);
  MLDictionaryFeatureProvider features = models.preprocessor->prediction(input, predictionOptions_);
  // Without an encoder, the fused preprocessor's own output must supply "encoder" and
  // "encoder_length".
  if (models.encoder) {
    const MLDictionaryFeatureProvider encoderInput = prepareEncoderInput(*models.encoder, features, input);
    CancellationError::checkCancellation(stopToken);
    features = models.encoder->prediction(encoderInput, predictionOptions_);
  }

  const MLMultiArray encoderOutput = readArray(features, "encoder", "Invalid encoder output");
  const MLMultiArray encoderLength = readArray(features, "encoder_length", "Invalid encoder output length");
  const double lengthValue = encoderLength.value(0);
  // A length beyond int range is a broken model; clamping keeps it an ordinary bad value
  // that the frame view rejects.
  const int encoderSequenceLength = static_cast<int>(std::clamp(lengthValue, -1.0, 2147483647.0));

  // Frames to decode default to the rounded-up frame count of the original length, e.g. 16000
  // samples / 1280 = 12.5, giving 13 frames; actualAudioFrames overrides this.
  const int frames = actualAudioFrames.value_or(
      static_cast<int>(std::ceil(static_cast<double>(originalLength.value_or(static_cast<int>(samples.size()))) /
                                 ASRConstants::samplesPerEncoderFrame)));

  // The decoder, joint and version are checked only after the front end has run, so a set missing
  // them still spends the preprocessor pass before throwing.
  if (!models.version || !models.decoder || !models.joint) throw ASRError::notInitialized();
  const AsrModelVersion version = *models.version;

  // A per-pass copy of the configuration takes the version's blank id and encoder hidden size when
  // they differ, rebuilt through the constructor with the other fields kept; config_ itself never
  // changes.
  ASRConfig config = config_;
  if (config.tdtConfig.blankId != blankId(version)) {
    TdtConfig tdt = config.tdtConfig;
    tdt.blankId = blankId(version);
    config = ASRConfig(config.sampleRate, tdt, config.encoderHiddenSize, config.parallelChunkConcurrency,
                       config.streamingEnabled, config.streamingThreshold);
  }
  if (config.encoderHiddenSize != encoderHiddenSize(version))
    config = ASRConfig(config.sampleRate, config.tdtConfig, encoderHiddenSize(version), config.parallelChunkConcurrency,
                       config.streamingEnabled, config.streamingThreshold);

  InferenceResult result;
  result.encoderSequenceLength = encoderSequenceLength;
  // v3 gets the language hint and vocabulary for script filtering; v2 and tdtCtc110m decode with
  // TdtDecoderV2 and drop the hint; tdtJa uses TdtDecoderV3 with neither; ctcZhCn always throws.
  switch (version) {
    case AsrModelVersion::v3: {
      TdtDecoderV3 decoder(config);
      result.hypothesis = decoder.decodeWithTimings(encoderOutput, encoderSequenceLength, frames, *models.decoder,
                                                    *models.joint, decoderState, contextFrameAdjustment, isLastChunk,
                                                    globalFrameOffset, language, models.vocabulary.get(), stopToken);
      break;
    }
    case AsrModelVersion::v2:
    case AsrModelVersion::tdtCtc110m: {
      if (language)
        logger_.debug("Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is " +
                      std::string(caseName(version)) + ".");
      const TdtDecoderV2 decoder(config);
      result.hypothesis =
          decoder.decodeWithTimings(encoderOutput, encoderSequenceLength, frames, *models.decoder, *models.joint,
                                    decoderState, contextFrameAdjustment, isLastChunk, globalFrameOffset, stopToken);
      break;
    }
    case AsrModelVersion::tdtJa: {
      if (language)
        logger_.debug(
            "Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports Latin/Cyrillic only; Japanese "
            "output is always kept.");
      TdtDecoderV3 decoder(config);
      result.hypothesis = decoder.decodeWithTimings(encoderOutput, encoderSequenceLength, frames, *models.decoder,
                                                    *models.joint, decoderState, contextFrameAdjustment, isLastChunk,
                                                    globalFrameOffset, std::nullopt, nullptr, stopToken);
      break;
    }
    case AsrModelVersion::ctcZhCn:
      throw ASRError::processingFailed(
          "CTC-only model .ctcZhCn does not support TDT decoding. Use CtcZhCnManager instead.");
  }
  return result;
}

// Example with 1280-sample frames: 1000 samples become 1280 with 280 zeros, 239000 become 239360,
// but 239999 would round to 240640, past maxModelSamples, so they stay unchanged, as do exact
// multiples and an empty input.
AsrManager::FrameAlignedAudio AsrManager::frameAlignedAudio(std::vector<float> samples, bool allowAlignment) {
  const auto count = static_cast<std::int64_t>(samples.size());
  if (allowAlignment) {
    const std::int64_t frame = ASRConstants::samplesPerEncoderFrame;
    // 64-bit arithmetic keeps count + frame - 1 from overflowing for very long inputs.
    const std::int64_t aligned = (count + frame - 1) / frame * frame;
    if (count < aligned && aligned <= ASRConstants::maxModelSamples) {
      samples.resize(static_cast<std::size_t>(aligned), 0.0f);
      return {std::move(samples), static_cast<int>(aligned)};
    }
  }
  return {std::move(samples), static_cast<int>(count)};
}

float AsrManager::calculateConfidence(std::size_t tokenCount, bool isEmpty,
                                      std::span<const float> tokenConfidences) const {
  // An empty text scores the minimum whatever confidences were given.
  if (isEmpty) return ASRConstants::minConfidence;
  // A missing or mismatched confidence list gives the neutral 0.5 instead of a mean over the wrong
  // tokens.
  if (tokenConfidences.empty() || tokenConfidences.size() != tokenCount) {
    logger_.warning("Expected token confidences but got none - this should not happen");
    return 0.5f;
  }
  float sum = 0.0f;
  for (float c : tokenConfidences) sum += c;
  float mean = sum / static_cast<float>(tokenConfidences.size());
  // NaN and values above the maximum are capped first, then the minimum is enforced; e.g.
  // confidences 0.97 and 0.1 give a mean of 0.535, which passes unchanged.
  if (std::isnan(mean) || mean > ASRConstants::maxConfidence) mean = ASRConstants::maxConfidence;
  return std::max(mean, ASRConstants::minConfidence);
}

std::vector<TokenTiming> AsrManager::createTokenTimings(std::span<const int> tokenIds, std::span<const int> timestamps,
                                                        std::span<const float> confidences,
                                                        std::span<const int> tokenDurations) const {
  // Ids, timestamps and confidences must agree in length; a shorter durations list truncates the
  // output to its length, and a longer one is read only up to n.
  if (tokenIds.empty() || timestamps.size() != tokenIds.size() || confidences.size() != tokenIds.size()) return {};
  struct Record {
    int tokenId;
    int timestamp;
    float confidence;
    int duration;
  };
  const bool haveDurations = !tokenDurations.empty();
  std::size_t n = tokenIds.size();
  if (haveDurations) n = std::min(n, tokenDurations.size());
  std::vector<Record> records;
  records.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    records.push_back({tokenIds[i], timestamps[i], confidences[i], haveDurations ? tokenDurations[i] : 0});
  // stable_sort keeps the decoder's order among tokens sharing a frame.
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.timestamp < b.timestamp; });

  const auto vocab = vocabulary();
  const double frameSeconds = ASRConstants::secondsPerEncoderFrame;
  std::vector<TokenTiming> timings;
  timings.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    // Start is the frame index times the frame duration, e.g. frame 4 at 0.08 s gives 0.32 s.
    const double start = r.timestamp * frameSeconds;
    double end = 0.0;
    // A positive duration sets the end directly, e.g. 2 frames gives 0.16 s after start; otherwise
    // the token lasts at least one frame and stretches to the next token's start, e.g. frames 4
    // and 6 give 0.32–0.48 s, and the last token gets one frame.
    if (haveDurations && r.duration > 0) {
      end = start + std::max(r.duration * frameSeconds, frameSeconds);
    } else {
      end = start + frameSeconds;
      if (i + 1 < records.size()) end = std::max(end, records[i + 1].timestamp * frameSeconds);
    }
    // Keeps every end more than 1 ms after its start.
    if (end <= start + 0.001) end = start + 0.001;
    const auto it = vocab->find(r.tokenId);
    // Ids absent from the vocabulary get a "token_<id>" placeholder instead of being dropped, so
    // timings stay aligned with the ids.
    std::string text = it != vocab->end() ? it->second : "token_" + std::to_string(r.tokenId);
    timings.push_back({replaceWordMarks(std::move(text)), r.tokenId, start, end, r.confidence});
  }
  return timings;
}

std::pair<std::vector<int>, int> AsrManager::removeDuplicateTokenSequence(std::span<const int> previous,
                                                                          std::span<const int> current,
                                                                          int maxOverlap) const {
  const auto& punctuation = ASRConstants::punctuationTokens;
  std::span<const int> working = current;
  int removed = 0;
  // First step: when previous ends and current starts with the same punctuation token, that token
  // is dropped and counted as one removal.
  if (!previous.empty() && !current.empty() && previous.back() == current.front() &&
      std::find(punctuation.begin(), punctuation.end(), current.front()) != punctuation.end()) {
    working = current.subspan(1);
    removed = 1;
  }
  const auto equal = [](int a, int b) { return a == b; };
  // An exact match of a suffix of previous with a prefix of the remaining tokens, up to maxOverlap
  // long, is cut off, e.g. previous ending [9, 3] and current [9, 3, 8] leave [8] with 2 removed.
  if (auto match = SequenceMatcher::findSuffixPrefixMatch(previous, working, maxOverlap, equal)) {
    logger_.debug("Found exact suffix-prefix overlap of length " + std::to_string(match->length));
    const auto skip = static_cast<std::size_t>(match->length);
    return {std::vector<int>(working.begin() + static_cast<std::ptrdiff_t>(skip), working.end()),
            match->length + removed};
  }
  const int bound = config_.tdtConfig.boundarySearchFrames;
  // The fallback looks at no more than 15 tokens of previous and lets the match start up to
  // boundarySearchFrames into current.
  const int searchLength = std::min(static_cast<int>(previous.size()), 15);
  if (auto match = SequenceMatcher::findBoundedSubstringMatch(previous, working, searchLength, bound, equal)) {
    logger_.debug("Found duplicate sequence length=" + std::to_string(match->length) + " at currStart=" +
                  std::to_string(match->rightStartIndex) + " (boundarySearch=" + std::to_string(bound) + ")");
    // Everything up to the end of the found match is dropped, including any tokens before it, and
    // those count as removed too.
    const int skip = match->rightStartIndex + match->length;
    return {std::vector<int>(working.begin() + skip, working.end()), skip + removed};
  }
  // Without a match only the seam punctuation, if any, has been removed.
  return {std::vector<int>(working.begin(), working.end()), removed};
}

}  // namespace VoxLattice
