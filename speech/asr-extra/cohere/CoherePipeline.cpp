/*
 * Runs the Cohere speech model: loadModels locates and loads the compiled encoder and
 * cache-external decoder and reads the token vocabulary. runWindow turns up to one window of audio
 * into fixed-size normalised mel features, runs the encoder and hands its hidden states to the
 * decoder. transcribe decodes a single window, dropping audio past its end. transcribeLong runs
 * runWindow over hop-spaced overlapping windows and stitches each window's tokens onto the running
 * stream by matching their overlap, then converts the tokens to text once at the end. Both
 * transcribe and transcribeLong take the pipeline's mutex, so calls on one pipeline run one at a
 * time.
 */
#include "speech/asr-extra/cohere/CoherePipeline.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "speech/asr-extra/cohere/CohereAsrError.h"
#include "speech/asr/VocabularyTokenId.h"
#include "speech/foundation/AppLogger.h"

namespace VoxLattice {

namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

const AppLogger& logger() {
  static const AppLogger instance("CoherePipeline");
  return instance;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// vocab.json must be a JSON object whose values are all strings; every value is checked before any
// entry is added, so a bad value rejects the whole file. Keys that parseTokenId64 cannot read as
// an id are skipped silently.
CoherePipeline::Vocabulary loadVocabulary(const fs::path& vocabDir) {
  const fs::path file = vocabDir / "vocab.json";
  std::ifstream in(file, std::ios::binary);
  // Any open failure is reported as ENOENT, whatever the real cause was.
  if (!in) throw fs::filesystem_error("cannot read vocab.json", file, std::error_code(ENOENT, std::generic_category()));
  std::stringstream text;
  text << in.rdbuf();
  // File order, so that of two keys naming one id the later wins.
  const auto json = nlohmann::ordered_json::parse(text.str());
  if (!json.is_object()) throw CohereAsrError::modelNotFound("Invalid vocab.json format");
  for (const auto& item : json.items())
    if (!item.value().is_string()) throw CohereAsrError::modelNotFound("Invalid vocab.json format");
  CoherePipeline::Vocabulary vocabulary;
  for (const auto& item : json.items())
    if (const auto id = parseTokenId64(item.key())) vocabulary[*id] = item.value().get<std::string>();
  logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens");
  return vocabulary;
}

}  // namespace

std::string_view CoherePipeline::compiledFileName(DecoderVariant variant) {
  return variant == DecoderVariant::v2 ? "cohere_decoder_cache_external_v2.mlmodelc"
                                       : "cohere_decoder_cache_external.mlmodelc";
}

bool CoherePipeline::usesStaticSelfMask(DecoderVariant variant) { return variant == DecoderVariant::v2; }

std::string_view CoherePipeline::caseName(DecoderVariant variant) {
  return variant == DecoderVariant::v2 ? "v2" : "v1";
}

// Only the decoder's existence is checked up front, so a missing decoder is reported before the
// encoder load is attempted. The decoder must also declare a k_cache_0 input, because decoding
// feeds the key/value caches from outside the model.
CoherePipeline::LoadedModels CoherePipeline::loadModels(const fs::path& encoderDir, const fs::path& decoderDir,
                                                        const fs::path& vocabDir, DecoderVariant decoderVariant,
                                                        ml::MLComputeUnits computeUnits) {
  ml::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  const fs::path encoderPath = encoderDir / "cohere_encoder.mlmodelc";
  const fs::path decoderPath = decoderDir / compiledFileName(decoderVariant);
  std::error_code error;
  // The error_code overload of exists does not throw; if the check itself fails, it returns false
  // and the decoder is reported as not found.
  if (!fs::exists(decoderPath, error))
    throw CohereAsrError::modelNotFound("Decoder not found at " + decoderPath.string() +
                                        " (variant: " + std::string(caseName(decoderVariant)) + ").");
  logger().info("Loading encoder from " + encoderPath.string());
  LoadedModels models;
  models.encoder = ml::MLModel::load(encoderPath, configuration);
  logger().info("Loading decoder from " + decoderPath.string());
  models.decoder = ml::MLModel::load(decoderPath, configuration);
  if (!models.decoder->modelDescription().inputDescriptionsByName().contains("k_cache_0"))
    throw CohereAsrError::decodingFailed("Decoder at " + decoderPath.string() +
                                         " is not cache-external (missing k_cache_0).");
  models.vocabulary = loadVocabulary(vocabDir);
  models.decoderVariant = decoderVariant;
  return models;
}

CoherePipeline::CoherePipeline(CohereMelSpectrogram mel) : melExtractor_(std::move(mel)) {
  // The encoder input is filled with exactly numMelBins rows, so an extractor giving any other
  // number of rows is refused here, at construction.
  if (melExtractor_.config().nMels != CohereAsrConfig::numMelBins)
    throw CohereAsrError::invalidInput("the encoder takes " + std::to_string(CohereAsrConfig::numMelBins) +
                                       " mel bins, the extractor gives " +
                                       std::to_string(melExtractor_.config().nMels));
}

// Scales the mel feature length to encoder frames, rounding up, capped at the encoder's real
// sequence length and at least 1. For example, with melFrames 8 and encoderFrames 2, featureLength
// 3 gives ceil(0.75) = 1, and featureLength 0 is raised to 1.
std::int64_t CoherePipeline::encoderValidFrames(std::int64_t featureLength, std::int64_t encoderSeqLen,
                                                std::int64_t melFrames, std::int64_t encoderFrames) {
  const double scaled = std::ceil(static_cast<double>(featureLength) * static_cast<double>(encoderFrames) /
                                  static_cast<double>(melFrames));
  const auto frames = static_cast<std::int64_t>(std::min(scaled, static_cast<double>(encoderSeqLen)));
  return std::max<std::int64_t>(1, frames);
}

std::vector<std::int64_t> CoherePipeline::mergeTokenStreams(const std::vector<std::int64_t>& prefix,
                                                            const std::vector<std::int64_t>& suffix,
                                                            std::int64_t windowTokens, std::int64_t minMatch) {
  if (prefix.empty()) return suffix;
  if (suffix.empty()) return prefix;
  // A negative window counts as 0, which falls through to plain concatenation below.
  const auto window = static_cast<std::size_t>(std::max<std::int64_t>(0, windowTokens));
  const std::size_t tailLength = std::min(window, prefix.size());
  const std::size_t headLength = std::min(window, suffix.size());
  std::vector<std::int64_t> merged = prefix;
  if (tailLength == 0 || headLength == 0) {
    merged.insert(merged.end(), suffix.begin(), suffix.end());
    return merged;
  }
  // The overlap is searched only between the last window tokens of prefix and the first window
  // tokens of suffix.
  const auto tail = prefix.end() - static_cast<std::ptrdiff_t>(tailLength);
  // run[i][j]: length of the common run ending at tail[i - 1] and head[j - 1].
  std::vector<std::vector<std::size_t>> run(tailLength + 1, std::vector<std::size_t>(headLength + 1, 0));
  std::size_t bestLength = 0, bestEnd = 0;
  for (std::size_t i = 1; i <= tailLength; ++i) {
    for (std::size_t j = 1; j <= headLength; ++j) {
      if (tail[static_cast<std::ptrdiff_t>(i - 1)] != suffix[j - 1]) continue;
      run[i][j] = run[i - 1][j - 1] + 1;
      // Strict comparison keeps the first run of the longest length found, scanning tail positions
      // first and then head positions.
      if (run[i][j] > bestLength) {
        bestLength = run[i][j];
        bestEnd = j;
      }
    }
  }
  // A match shorter than minMatch is treated as no overlap, so the whole suffix is appended.
  // Otherwise the suffix is dropped up to the match's end, while the prefix keeps any tokens after
  // its match. For example, prefix [5, 6, 7] and suffix [6, 7, 8] with minMatch 2 give [5, 6, 7,
  // 8].
  const std::size_t skip = static_cast<std::int64_t>(bestLength) < minMatch ? 0 : bestEnd;
  merged.insert(merged.end(), suffix.begin() + static_cast<std::ptrdiff_t>(skip), suffix.end());
  return merged;
}

std::vector<std::int64_t> CoherePipeline::windowStarts(std::int64_t samples) {
  std::vector<std::int64_t> starts{0};
  if (samples <= kWindowSamples) return starts;
  // Starts step by kHopSamples until a window reaches the end of the audio. Audio just past one
  // window gives starts 0 and kHopSamples; audio of at most one window gives only 0.
  for (std::int64_t start = 0; start + kWindowSamples < samples;) {
    start += kHopSamples;
    starts.push_back(start);
  }
  return starts;
}

CoherePipeline::WindowResult CoherePipeline::runWindow(std::span<const float> audio, const LoadedModels& models,
                                                       CohereAsrConfig::Language language, std::int64_t maxNewTokens,
                                                       float repetitionPenalty, std::int64_t noRepeatNgram) const {
  if (maxNewTokens < 0)
    throw CohereAsrError::invalidInput("maxNewTokens must not be negative, got " + std::to_string(maxNewTokens));
  if (!models.encoder || !models.decoder) throw CohereAsrError::modelNotFound("models are not loaded");
  auto features = melExtractor_.compute(audio);
  auto fitted = CohereMelSpectrogram::padOrTruncate(std::move(features.mel), features.validFrames, kMelFrames);
  // The feature length is 0 only when the extractor found no valid frame, i.e. the audio holds
  // fewer samples than its hop.
  if (fitted.featureLength < 1) throw CohereAsrError::invalidInput("Audio too short to extract mel features");

  WindowResult result;
  // The encoder timing starts after feature extraction, so encoderSeconds covers building the
  // inputs and the encoder prediction only.
  const auto encoderStart = std::chrono::steady_clock::now();
  ml::MLMultiArray input({1, CohereAsrConfig::numMelBins, kMelFrames}, ml::MLMultiArrayDataType::float32);
  float* rows = input.data<float>();
  // Each fitted row holds exactly kMelFrames values, so rows are copied back to back into the [1,
  // bins, frames] float32 buffer.
  for (std::size_t m = 0; m < static_cast<std::size_t>(CohereAsrConfig::numMelBins); ++m)
    std::copy(fitted.mel[m].begin(), fitted.mel[m].end(), rows + m * static_cast<std::size_t>(kMelFrames));
  ml::MLMultiArray length({1}, ml::MLMultiArrayDataType::int32);
  length.data<std::int32_t>()[0] = static_cast<std::int32_t>(fitted.featureLength);
  const auto encoded = models.encoder->prediction(
      ml::MLDictionaryFeatureProvider(std::map<std::string, ml::MLFeatureValue>{
          {"input_features", ml::MLFeatureValue(input)}, {"feature_length", ml::MLFeatureValue(length)}}),
      ml::MLPredictionOptions{});
  const auto hiddenValue = encoded.featureValue("hidden_states");
  const auto hidden = hiddenValue ? hiddenValue->multiArrayValue() : std::nullopt;
  if (!hidden || hidden->shape().size() < 2)
    throw CohereAsrError::encodingFailed("Encoder output missing 'hidden_states'");
  // The second dimension of hidden_states is taken as the encoder's sequence length, which bounds
  // the valid-frame count passed to the decoder.
  const std::int64_t valid = encoderValidFrames(fitted.featureLength, hidden->shape()[1], kMelFrames, kEncoderFrames);
  result.encoderSeconds = secondsSince(encoderStart);

  const auto decoderStart = std::chrono::steady_clock::now();
  result.tokens = decodeCacheExternal(*hidden, valid, language, maxNewTokens, repetitionPenalty, noRepeatNgram,
                                      *models.decoder, usesStaticSelfMask(models.decoderVariant));
  result.decoderSeconds = secondsSince(decoderStart);
  return result;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribe(std::span<const float> audio, const LoadedModels& models,
                                                               CohereAsrConfig::Language language,
                                                               std::int64_t maxNewTokens, float repetitionPenalty,
                                                               std::int64_t noRepeatNgram) {
  // Serialises calls on this pipeline, since the mel extractor and models are shared across
  // transcriptions.
  const std::lock_guard lock(mutex_);
  const auto start = std::chrono::steady_clock::now();
  // The features of the whole input are cut to one window's 3500 frames, so whatever
  // lies past 35 s is not transcribed.
  if (static_cast<std::int64_t>(audio.size()) > kWindowSamples)
    logger().warning("Audio of " + std::to_string(audio.size()) +
                     " samples is longer than one window; dropping the last " +
                     std::to_string(static_cast<std::int64_t>(audio.size()) - kWindowSamples) +
                     " samples (transcribeLong covers longer audio)");
  WindowResult window = runWindow(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
  TranscriptionResult result;
  // The text is converted before the token ids are moved out of window.
  result.text = convertTokensToText(window.tokens, models.vocabulary);
  result.tokenIds = std::move(window.tokens);
  result.encoderSeconds = window.encoderSeconds;
  result.decoderSeconds = window.decoderSeconds;
  result.totalSeconds = secondsSince(start);
  return result;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribeLong(std::span<const float> audio,
                                                                   const LoadedModels& models,
                                                                   CohereAsrConfig::Language language,
                                                                   std::int64_t maxNewTokens, float repetitionPenalty,
                                                                   std::int64_t noRepeatNgram) {
  const std::lock_guard lock(mutex_);
  const auto start = std::chrono::steady_clock::now();
  const auto n = static_cast<std::int64_t>(audio.size());
  TranscriptionResult result;
  // Each window is at most kWindowSamples long; the last one ends at the audio's end and may be
  // shorter.
  for (std::int64_t windowStart : windowStarts(n)) {
    const std::int64_t end = std::min(n, windowStart + kWindowSamples);
    WindowResult window =
        runWindow(audio.subspan(static_cast<std::size_t>(windowStart), static_cast<std::size_t>(end - windowStart)),
                  models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
    // Stitching on every window overlaps the running token stream with the new window's first
    // tokens, so text repeated across the shared audio is kept once when enough tokens match.
    result.tokenIds = mergeTokenStreams(result.tokenIds, window.tokens, kMergeWindowTokens, kMinMergeMatch);
    result.encoderSeconds += window.encoderSeconds;
    result.decoderSeconds += window.decoderSeconds;
  }
  // The text is built once from the merged ids; totalSeconds also covers the merging, not just the
  // summed encoder and decoder time.
  result.text = convertTokensToText(result.tokenIds, models.vocabulary);
  result.totalSeconds = secondsSince(start);
  return result;
}

}  // namespace VoxLattice
