/*
 * Runs one Mandarin CTC pass: the samples are copied into a signal of fixed capacity, passed
 * through the preprocessor, encoder and decoder models by their input and output names, and the
 * decoder's logits are collapsed greedily into vocabulary pieces. Both transcribe overloads take
 * the mutex and then call transcribeLocked, so one pass runs at a time; file input is first
 * resampled by AudioConverter to the manager's sample rate. load downloads the repository when
 * needed and builds a manager with the compiled-in capacity and rate.
 */
#include "speech/asr-extra/ctc-zh-cn/CtcZhCnManager.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "speech/asr-extra/ctc-zh-cn/CtcZhCnConfig.h"
#include "speech/asr/ASRError.h"
#include "speech/foundation/AppLogger.h"
#include "speech/foundation/AudioConverter.h"

namespace VoxLattice {

namespace ml = platform::ml;

namespace {

// Built on first use and shared by every manager.
const AppLogger& logger() {
  static const AppLogger instance("CtcZhCnManager");
  return instance;
}

// The named output when it is a multi-array.
std::optional<ml::MLMultiArray> arrayOutput(const ml::MLDictionaryFeatureProvider& outputs, const std::string& name) {
  // Empty when the output is absent or is not a multi-array, so callers can report which stage
  // failed.
  const auto value = outputs.featureValue(name);
  return value ? value->multiArrayValue() : std::nullopt;
}

}  // namespace

CtcZhCnManager::CtcZhCnManager(ParakeetLanguageModels models, std::int64_t maxAudioSamples, std::int64_t sampleRate)
    : models_(std::move(models)), maxAudioSamples_(maxAudioSamples), sampleRate_(sampleRate) {}

std::unique_ptr<CtcZhCnManager> CtcZhCnManager::load(bool useInt8Encoder,
                                                     const std::optional<ml::MLModelConfiguration>& configuration,
                                                     const ParakeetLanguageModels::ProgressHandler& progressHandler) {
  const auto& config = CtcZhCnConfig::config();
  // download gives the folder that load then reads; the same useInt8Encoder flag picks the encoder
  // in both calls.
  const auto folder =
      ParakeetLanguageModels::download(config, std::nullopt, useInt8Encoder, false, false, progressHandler);
  return std::make_unique<CtcZhCnManager>(
      ParakeetLanguageModels::load(config, folder, useInt8Encoder, configuration, progressHandler), kMaxAudioSamples,
      kSampleRate);
}

std::string CtcZhCnManager::transcribe(std::span<const float> audio, std::optional<std::int64_t> audioLength) {
  const std::lock_guard lock(mutex_);
  // Without an explicit length the preprocessor is told the full sample count; transcribeLocked
  // caps it later.
  return transcribeLocked(audio, audioLength.value_or(static_cast<std::int64_t>(audio.size())));
}

std::string CtcZhCnManager::transcribe(const std::filesystem::path& audioURL) {
  const std::lock_guard lock(mutex_);
  // Decodes and resamples the file to sampleRate_ (16 kHz by default) before the same pass as raw
  // samples.
  const AudioConverter converter(static_cast<double>(sampleRate_));
  const std::vector<float> samples = converter.resampleAudioFile(audioURL);
  return transcribeLocked(samples, static_cast<std::int64_t>(samples.size()));
}

std::vector<std::int64_t> CtcZhCnManager::greedyCtcIds(const ml::MLMultiArray& logits, std::int64_t blankId) {
  const auto& shape = logits.shape();
  // Only the rank is checked; the index t * width + v below reads frame t, id v of the first batch
  // row in row-major order.
  if (shape.size() < 3)
    throw ASRError::processingFailed("Expected ctc_logits of shape [1, T, V], got " + logits.description());
  const std::int64_t frames = shape[1], width = shape[2];
  std::vector<std::int64_t> ids;
  std::optional<std::int64_t> previous;
  for (std::int64_t t = 0; t < frames; ++t) {
    std::int64_t best = 0;
    // Starting from minus infinity with a strict comparison keeps the lowest index among equal
    // maxima, and a frame that is all minus infinity keeps id 0.
    double bestValue = -std::numeric_limits<double>::infinity();
    for (std::int64_t v = 0; v < width; ++v) {
      const double value = logits.value(t * width + v);
      if (value > bestValue) {
        bestValue = value;
        best = v;
      }
    }
    // previous holds the last frame's best id, blanks included, so a blank between two equal ids
    // lets both through: 3, 3, 7, 3 gives 3, 3; the first frame has no previous and is never
    // dropped as a repeat.
    if (best != blankId && best != previous) ids.push_back(best);
    previous = best;
  }
  return ids;
}

std::string CtcZhCnManager::transcribeLocked(std::span<const float> audio, std::int64_t length) {
  // A negative capacity counts as zero.
  const auto capacity = static_cast<std::size_t>(std::max<std::int64_t>(0, maxAudioSamples_));
  if (audio.size() > capacity)
    logger().warning("Audio of " + std::to_string(audio.size()) + " samples is longer than " +
                     std::to_string(capacity) + "; dropping the last " + std::to_string(audio.size() - capacity) +
                     " samples");
  // The signal always has the full capacity shape; only the first min(size, capacity) samples are
  // copied in.
  ml::MLMultiArray signal({1, static_cast<std::int64_t>(capacity)}, ml::MLMultiArrayDataType::float32);
  std::copy_n(audio.begin(), std::min(audio.size(), capacity), signal.data<float>());
  ml::MLMultiArray signalLength({1}, ml::MLMultiArrayDataType::int32);
  // The told length is clamped to [0, capacity] independently of the sample count, so a caller can
  // mark trailing samples as unheard (length 11,520 ignores frames from 9 on).
  signalLength.data<std::int32_t>()[0] =
      static_cast<std::int32_t>(std::clamp<std::int64_t>(length, 0, static_cast<std::int64_t>(capacity)));

  const auto preprocessed =
      models_.preprocessor->prediction(ml::MLDictionaryFeatureProvider(std::map<std::string, ml::MLFeatureValue>{
          {"audio_signal", ml::MLFeatureValue(signal)}, {"audio_length", ml::MLFeatureValue(signalLength)}}));
  const auto mel = arrayOutput(preprocessed, "mel");
  const auto melLength = arrayOutput(preprocessed, "mel_length");
  // The encoder needs both the mel and its length, so a missing one fails the pass here.
  if (!mel || !melLength)
    throw ASRError::processingFailed("Failed to extract mel or mel_length from preprocessor output");

  const auto encoded =
      models_.encoder->prediction(ml::MLDictionaryFeatureProvider(std::map<std::string, ml::MLFeatureValue>{
          {"audio_signal", ml::MLFeatureValue(*mel)}, {"length", ml::MLFeatureValue(*melLength)}}));
  const auto encoderOutput = arrayOutput(encoded, "encoder_output");
  if (!encoderOutput) throw ASRError::processingFailed("Failed to extract encoder_output from encoder");

  const auto decoded = models_.decoder->prediction(ml::MLDictionaryFeatureProvider(
      std::map<std::string, ml::MLFeatureValue>{{"encoder_output", ml::MLFeatureValue(*encoderOutput)}}));
  const auto logits = arrayOutput(decoded, "ctc_logits");
  if (!logits) throw ASRError::processingFailed("Failed to extract ctc_logits from decoder");

  std::string text;
  // Ids without a vocabulary entry add nothing to the text.
  for (std::int64_t id : greedyCtcIds(*logits, models_.blankId)) {
    const auto it = models_.vocabulary.find(id);
    if (it != models_.vocabulary.end()) text += it->second;
  }
  std::string spaced;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The three UTF-8 bytes of U+2581 become one space; i += 2 and the loop's ++i step past the
    // whole sequence.
    if (text.compare(i, 3, "\xE2\x96\x81") == 0) {
      spaced += ' ';
      i += 2;
    } else {
      spaced += text[i];
    }
  }
  // Trims spaces, tabs and line breaks at both ends; text made only of these gives an empty
  // string.
  const auto first = spaced.find_first_not_of(" \t\n\r");
  if (first == std::string::npos) return "";
  return spaced.substr(first, spaced.find_last_not_of(" \t\n\r") - first + 1);
}

}  // namespace VoxLattice
