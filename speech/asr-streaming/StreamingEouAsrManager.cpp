/*
 * Runs an end-of-utterance streaming recogniser. Audio is converted and queued in a pending
 * buffer. Overlapping chunks go through the cache-aware encoder and an RNN-T decoder, and the
 * token ids accumulate into a transcript. Two locks split the work: processMutex_ serialises model
 * work (loading, the encoder caches, the decoder), and mutex_ guards the buffers, the counters,
 * the callbacks and the tokenizer. When both are taken, processMutex_ is locked first. Partial and
 * end-of-utterance callbacks are collected as Notifications while locked and delivered after every
 * lock is released. Models must be loaded before any chunk is processed; otherwise notInitialized
 * is thrown.
 */
#include "speech/asr-streaming/StreamingEouAsrManager.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "speech/asr-streaming/EncoderCacheManager.h"
#include "speech/asr-streaming/StreamingAsrUtils.h"
#include "speech/asr-streaming/internal/StreamingEngineSupport.h"
#include "speech/asr/ASRError.h"
#include "speech/foundation/MLModelConfigurationUtils.h"
#include "speech/foundation/ModelNames.h"
#include "speech/foundation/NumberText.h"

namespace VoxLattice {

namespace fs = std::filesystem;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using StreamingEngineSupport::deliver;
using StreamingEngineSupport::outputArray;
using StreamingEngineSupport::replaceCache;

namespace {

// Must match the 128 bands of melProcessor_ and the encoder's input shape.
constexpr std::int64_t kMelBands = 128;
constexpr std::int64_t kSampleRate = 16000;
// The encoder's cache shapes: 17 layers, 70 frames of 512 channels of attention context,
// 8 frames of convolution context.
const std::vector<std::int64_t> kChannelCacheShape = {17, 1, 70, 512};
const std::vector<std::int64_t> kTimeCacheShape = {17, 1, 512, 8};
// The cache length is a one-element array.
const std::vector<std::int64_t> kCacheLenShape = {1};

}  // namespace

// Only stores settings and logs; models come later, through loadModels.
StreamingEouAsrManager::StreamingEouAsrManager(platform::ml::MLModelConfiguration configuration,
                                               StreamingChunkSize chunkSize, int eouDebounceMs, bool debugFeatures)
    : chunkSize_(chunkSize),
      debugFeatures_(debugFeatures),
      audioConverter_(),
      // The front end of the model family: 16 kHz, 128 bands, FFT 512, hop 160, symmetric
      // Hann window of 400, pre-emphasis 0.97, floor 2^-24 added before the log.
      melProcessor_(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-8f, AudioMelSpectrogram::LogFloorMode::additive,
                    false),
      eouDebounceMs_(eouDebounceMs),
      configuration_(configuration) {
  logger_.info("Initialized with chunk size: " + std::to_string(durationMs(chunkSize_)) +
               "ms, EOU debounce: " + std::to_string(eouDebounceMs_) + "ms");
}

StreamingEouAsrManager::~StreamingEouAsrManager() = default;

std::string StreamingEouAsrManager::displayName() const {
  return "Parakeet EOU 120M (" + std::to_string(durationMs(chunkSize_)) + "ms)";
}

// Callbacks are swapped under mutex_. Notifications already collected keep the callback they
// captured.
void StreamingEouAsrManager::setEouCallback(Callback callback) {
  std::lock_guard lock(mutex_);
  eouCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setPartialCallback(Callback callback) {
  std::lock_guard lock(mutex_);
  partialCallback_ = std::move(callback);
}

// The interface's partial callback and setPartialCallback are the same slot.
void StreamingEouAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
  setPartialCallback(std::move(callback));
}

fs::path StreamingEouAsrManager::defaultCacheDirectory() {
  return MLModelConfigurationUtils::defaultModelsDirectory("parakeet-eou-streaming");
}

void StreamingEouAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt, {}); }

// The configuration is stored before the download so that the load below uses it. Missing files
// are fetched into base/<repository>.
void StreamingEouAsrManager::loadModels(const std::optional<fs::path>& to,
                                        const std::optional<platform::ml::MLModelConfiguration>& configuration,
                                        const DownloadUtils::ProgressHandler& progressHandler) {
  if (configuration) {
    std::lock_guard lock(mutex_);
    configuration_ = *configuration;
  }
  const fs::path base = to ? *to : defaultCacheDirectory();
  const fs::path modelFolder = StreamingEngineSupport::cachedOrDownloadedFolder(
      logger_, "Parakeet EOU", modelRepo(chunkSize_), base, ModelNames::ParakeetEOU::requiredModels(), progressHandler);
  loadModels(modelFolder);
}

void StreamingEouAsrManager::loadModels(const fs::path& from) {
  // Holding processMutex_ keeps any chunk from running against half-replaced models.
  std::lock_guard process(processMutex_);
  logger_.info("Loading CoreML models from " + from.string() + "...");
  const platform::ml::MLModelConfiguration config = configuration();
  streamingEncoder_ = MLModel::load(from / ModelNames::ParakeetEOU::encoderFile, config);
  decoder_ = MLModel::load(from / ModelNames::ParakeetEOU::decoderFile, config);
  joint_ = MLModel::load(from / ModelNames::ParakeetEOU::jointFile, config);
  // The tokenizer is swapped under mutex_ because getPartialTranscript and the notifications read
  // it under that lock alone.
  auto tokenizer = std::make_shared<const Tokenizer>(from / ModelNames::ParakeetEOU::vocab);
  {
    std::lock_guard lock(mutex_);
    tokenizer_ = std::move(tokenizer);
  }
  rnntDecoder_ = std::make_unique<RnntDecoder>(decoder_, joint_);
  // New models start from zeroed caches, and no pending audio from before the load is kept.
  resetStates();
  {
    std::lock_guard lock(mutex_);
    audioBuffer_.clear();
  }
  logger_.info("Models loaded successfully.");
}

// The caller holds processMutex_. The pre-cache is zeros shaped [1, 128, preCacheSize]: 16 frames
// for the 160 ms size.
void StreamingEouAsrManager::resetStates() {
  preCache_ =
      EncoderCacheManager::createZeroArray({1, kMelBands, preCacheSize(chunkSize_)}, MLMultiArrayDataType::float32);
  auto caches = EncoderCacheManager::createInitialCaches({kChannelCacheShape, kTimeCacheShape, kCacheLenShape});
  cacheLastChannel_ = std::move(caches.channel);
  cacheLastTime_ = std::move(caches.time);
  cacheLastChannelLen_ = std::move(caches.len);
}

// Takes only mutex_, so audio can be appended while a chunk is being processed.
void StreamingEouAsrManager::appendAudio(const platform::media::PcmBuffer& buffer) {
  // Converted before the lock: the converter is stateless and conversion may take a while.
  std::vector<float> converted;
  StreamingAsrUtils::appendAudio(buffer, audioConverter_, converted);
  std::lock_guard lock(mutex_);
  audioBuffer_.insert(audioBuffer_.end(), converted.begin(), converted.end());
}

void StreamingEouAsrManager::injectSilence(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0.0)
    throw std::invalid_argument("Silence duration must be finite and not negative, got " + shortestNumberText(seconds));
  // For example, 0.5 s becomes 8000 zero samples; fractions of a sample are truncated.
  const double count = std::trunc(seconds * static_cast<double>(kSampleRate));
  // Beyond this the count does not convert to a size, let alone fit in memory.
  if (count >= static_cast<double>(std::numeric_limits<std::int64_t>::max() / 8))
    throw std::invalid_argument("Silence duration is too long: " + shortestNumberText(seconds));
  std::lock_guard lock(mutex_);
  audioBuffer_.resize(audioBuffer_.size() + static_cast<std::size_t>(count), 0.0f);
}

void StreamingEouAsrManager::processBufferedAudio() { drain(); }

// Always returns an empty string; text arrives through the callbacks, getPartialTranscript and
// finish.
std::string StreamingEouAsrManager::process(const platform::media::PcmBuffer& audioBuffer) {
  appendAudio(audioBuffer);
  drain();
  return "";
}

// Each pass locks processMutex_ and takes a chunk of chunkSamples from the front. It then drops
// only shiftSamples, so the next chunk overlaps this one: 1280 of 2560 samples for the 160 ms
// size. The loop ends when frontChunk yields no chunk.
void StreamingEouAsrManager::drain() {
  const auto n = static_cast<std::size_t>(chunkSamples(chunkSize_));
  const auto shift = static_cast<std::size_t>(shiftSamples(chunkSize_));
  while (true) {
    Notifications notifications;
    {
      std::lock_guard process(processMutex_);
      const auto chunk = StreamingEngineSupport::frontChunk(mutex_, audioBuffer_, n);
      if (!chunk) return;
      notifications = processChunkAndDecode(*chunk);
      StreamingEngineSupport::dropFront(mutex_, audioBuffer_, shift);
    }
    // Delivered outside both locks, so a callback may call back into the engine without
    // deadlocking.
    deliver(notifications);
  }
}

std::string StreamingEouAsrManager::finish() {
  // Whole chunks first, so that nothing beyond the last chunk is lost.
  drain();
  const auto n = static_cast<std::size_t>(chunkSamples(chunkSize_));
  const auto shift = static_cast<std::size_t>(shiftSamples(chunkSize_));
  Notifications notifications;
  std::string text;
  try {
    std::lock_guard process(processMutex_);
    // Audio appended since the drain, while no lock was held, may hold whole chunks again.
    while (const auto chunk = StreamingEngineSupport::frontChunk(mutex_, audioBuffer_, n)) {
      auto more = processChunkAndDecode(*chunk);
      notifications.insert(notifications.end(), more.begin(), more.end());
      StreamingEngineSupport::dropFront(mutex_, audioBuffer_, shift);
    }
    // The remainder is zero-padded to one chunk and processed once; then the pending list is
    // empty.
    StreamingEngineSupport::flushRemainder(mutex_, audioBuffer_, n, [&](std::span<const float> chunk) {
      auto more = processChunkAndDecode(chunk);
      notifications.insert(notifications.end(), more.begin(), more.end());
    });
    std::lock_guard lock(mutex_);
    if (tokenizer_) {
      text = tokenizer_->decode(accumulatedTokenIds_);
      // Cleared so that the next utterance starts empty. When no tokenizer is loaded, the text
      // stays empty.
      accumulatedTokenIds_.clear();
    }
  } catch (...) {
    // Notifications from chunks that succeeded are still delivered before the error propagates.
    deliver(notifications);
    throw;
  }
  deliver(notifications);
  return text;
}

// The caller holds processMutex_. Returns the callbacks to run for this chunk rather than running
// them.
StreamingEouAsrManager::Notifications StreamingEouAsrManager::processChunkAndDecode(std::span<const float> chunk) {
  if (!streamingEncoder_ || !preCache_ || !cacheLastChannel_ || !cacheLastTime_ || !cacheLastChannelLen_ ||
      !rnntDecoder_)
    throw ASRError::notInitialized();

  auto mel = melProcessor_.computeFlat(chunk, 0.0f);
  const std::int64_t frames = mel.numFrames;
  MLMultiArray audioSignal({1, kMelBands, frames}, MLMultiArrayDataType::float32);
  std::memcpy(audioSignal.data<float>(), mel.mel.data(), mel.mel.size() * sizeof(float));
  MLMultiArray audioLength({1}, MLMultiArrayDataType::int32);
  audioLength.data<std::int32_t>()[0] = static_cast<std::int32_t>(frames);

  // Features are added before the prediction; a failure trims the buffer back to this size.
  std::size_t debugFeaturesBefore = 0;
  if (debugFeatures_) {
    std::lock_guard lock(mutex_);
    debugFeaturesBefore = debugFeatureBuffer_.size();
    debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), mel.mel.begin(), mel.mel.end());
  }

  // What a failure must put back: the cache handles (outputs are new arrays, so the old
  // ones keep their values) and the decoder's state.
  const auto preCache = preCache_;
  const auto cacheLastChannel = cacheLastChannel_;
  const auto cacheLastTime = cacheLastTime_;
  const auto cacheLastChannelLen = cacheLastChannelLen_;
  const RnntDecoder::State decoderState = rnntDecoder_->state();

  RnntDecoder::DecodeResult decoded;
  try {
    const auto output = streamingEncoder_->prediction(MLDictionaryFeatureProvider(
        std::map<std::string, MLFeatureValue>{{"audio_signal", MLFeatureValue(audioSignal)},
                                              {"audio_length", MLFeatureValue(audioLength)},
                                              {"pre_cache", MLFeatureValue(*preCache_)},
                                              {"cache_last_channel", MLFeatureValue(*cacheLastChannel_)},
                                              {"cache_last_time", MLFeatureValue(*cacheLastTime_)},
                                              {"cache_last_channel_len", MLFeatureValue(*cacheLastChannelLen_)}}));
    // Each cache handle is replaced with the new output array; on any later failure the catch puts
    // all four back.
    replaceCache(output, "new_pre_cache", preCache_);
    replaceCache(output, "new_cache_last_channel", cacheLastChannel_);
    replaceCache(output, "new_cache_last_time", cacheLastTime_);
    replaceCache(output, "new_cache_last_channel_len", cacheLastChannelLen_);
    const auto encoded = outputArray(output, "encoded_output");
    if (!encoded) throw ASRError::processingFailed("Missing encoder output");
    const auto& shape = encoded->shape();
    // Accepts only float32 of rank 3 with batch 1 and at least one channel.
    if (encoded->dataType() != MLMultiArrayDataType::float32 || shape.size() != 3 || shape[0] != 1 || shape[1] < 1)
      throw ASRError::processingFailed("Invalid encoder output encoded_output: expected float32 [1, D, T], got " +
                                       encoded->description());
    // Decodes only the first validOutputLen encoder frames: 2, 4 or 16 by chunk size.
    decoded = rnntDecoder_->decodeWithEOU(*encoded, 0, 0, validOutputLen(chunkSize_));
  } catch (...) {
    preCache_ = preCache;
    cacheLastChannel_ = cacheLastChannel;
    cacheLastTime_ = cacheLastTime;
    cacheLastChannelLen_ = cacheLastChannelLen;
    rnntDecoder_->restoreState(decoderState);
    if (debugFeatures_) {
      std::lock_guard lock(mutex_);
      debugFeatureBuffer_.resize(std::min(debugFeatureBuffer_.size(), debugFeaturesBefore));
    }
    throw;
  }

  Notifications notifications;
  std::lock_guard lock(mutex_);
  accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), decoded.tokenIds.begin(), decoded.tokenIds.end());
  // A partial notification only when this chunk added tokens; it carries the whole accumulated
  // text.
  if (partialCallback_ && tokenizer_ && !decoded.tokenIds.empty())
    notifications.push_back({partialCallback_, tokenizer_->decode(accumulatedTokenIds_)});
  // Counts the shift rather than the chunk, because the overlapping part is read again by the next
  // chunk.
  totalSamplesProcessed_ += shiftSamples(chunkSize_);
  endOfUtteranceBookkeeping(decoded.eouDetected, decoded.tokenIds.size(), notifications);
  // Incremented after the bookkeeping, so its log lines show the chunk's zero-based index.
  processedChunks_ += 1;
  return notifications;
}

// Runs with mutex_ held. For example, 160 ms chunks advance 80 ms each: with a 160 ms debounce, an
// EOU chunk without tokens becomes the candidate (elapsed 0), and two more such chunks (80, then
// 160) confirm it. A chunk without EOU, or with tokens, clears the candidate. A debounce of 0 or
// less confirms at the candidate chunk itself.
void StreamingEouAsrManager::endOfUtteranceBookkeeping(bool chunkMetEou, std::size_t chunkTokens,
                                                       Notifications& notifications) {
  if (!chunkMetEou) {
    eouFirstDetectedAt_.reset();
    return;
  }
  if (chunkTokens > 0) {
    // Speech went on in the same chunk: no candidate.
    eouFirstDetectedAt_.reset();
  } else if (!eouFirstDetectedAt_) {
    eouFirstDetectedAt_ = totalSamplesProcessed_;
    logger_.debug("EOU candidate at chunk " + std::to_string(processedChunks_) + ", starting debounce timer");
  }
  if (!eouFirstDetectedAt_) return;
  // Milliseconds of shifted audio since the candidate's chunk (0 at that chunk).
  const std::int64_t elapsed = (totalSamplesProcessed_ - *eouFirstDetectedAt_) * 1000 / kSampleRate;
  // eouDetected_ stays true until reset() or cleanup(), so the EOU callback fires once per
  // utterance; finish() does not clear it.
  if (elapsed >= eouDebounceMs_ && !eouDetected_) {
    eouDetected_ = true;
    logger_.info("EOU confirmed at chunk " + std::to_string(processedChunks_) + " after " + std::to_string(elapsed) +
                 "ms silence");
    if (eouCallback_ && tokenizer_) notifications.push_back({eouCallback_, tokenizer_->decode(accumulatedTokenIds_)});
  }
}

void StreamingEouAsrManager::reset() {
  std::lock_guard process(processMutex_);
  resetLocked();
}

// The caller holds processMutex_.
void StreamingEouAsrManager::resetLocked() {
  {
    std::lock_guard lock(mutex_);
    StreamingAsrUtils::resetSharedState(audioBuffer_, accumulatedTokenIds_, processedChunks_);
    debugFeatureBuffer_.clear();
    eouDetected_ = false;
    eouFirstDetectedAt_.reset();
    totalSamplesProcessed_ = 0;
  }
  try {
    resetStates();
  } catch (const std::exception& error) {
    // A reset never fails; the previous arrays stay.
    logger_.warning(std::string("Failed to reset the encoder state: ") + error.what());
  }
  // Only when models are loaded; before that there is no decoder state to clear.
  if (rnntDecoder_) rnntDecoder_->resetState();
}

// Reset first, then the models are released; the tokenizer goes under mutex_, so
// getPartialTranscript returns "" until the next load.
void StreamingEouAsrManager::cleanup() noexcept {
  {
    std::lock_guard process(processMutex_);
    resetLocked();
    streamingEncoder_.reset();
    decoder_.reset();
    joint_.reset();
    rnntDecoder_.reset();
    preCache_.reset();
    cacheLastChannel_.reset();
    cacheLastTime_.reset();
    cacheLastChannelLen_.reset();
    std::lock_guard lock(mutex_);
    tokenizer_.reset();
  }
  logger_.info("StreamingEouAsrManager resources cleaned up");
}

std::string StreamingEouAsrManager::getPartialTranscript() const {
  std::lock_guard lock(mutex_);
  if (!tokenizer_) return "";
  return tokenizer_->decode(accumulatedTokenIds_);
}

// The buffer is copied under mutex_ and written outside it. Any failure to open, write or flush
// becomes a filesystem_error with io_error; an existing file is truncated.
void StreamingEouAsrManager::saveDebugFeatures(const fs::path& to) const {
  nlohmann::json json;
  {
    std::lock_guard lock(mutex_);
    json["mel_features"] = debugFeatureBuffer_;
    json["count"] = debugFeatureBuffer_.size();
  }
  const std::string text = json.dump(2);
  {
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!out || !out.write(text.data(), static_cast<std::streamsize>(text.size())) || !out.flush())
      throw fs::filesystem_error("Cannot write debug features", to, std::make_error_code(std::errc::io_error));
  }
  logger_.info("Dumped " + json["count"].dump() + " features to " + to.string());
}

bool StreamingEouAsrManager::eouDetected() const {
  std::lock_guard lock(mutex_);
  return eouDetected_;
}

int StreamingEouAsrManager::eouDebounceMs() const {
  std::lock_guard lock(mutex_);
  return eouDebounceMs_;
}

// Takes effect at the next chunk's bookkeeping, which reads the value under the same lock.
void StreamingEouAsrManager::setEouDebounceMs(int milliseconds) {
  std::lock_guard lock(mutex_);
  eouDebounceMs_ = milliseconds;
}

platform::ml::MLModelConfiguration StreamingEouAsrManager::configuration() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}

// Taken under processMutex_, so the four handles all come from the same chunk boundary.
StreamingEouAsrManager::EncoderState StreamingEouAsrManager::encoderState() const {
  std::lock_guard process(processMutex_);
  return {preCache_, cacheLastChannel_, cacheLastTime_, cacheLastChannelLen_};
}

std::optional<RnntDecoder::State> StreamingEouAsrManager::decoderState() const {
  std::lock_guard process(processMutex_);
  if (!rnntDecoder_) return std::nullopt;
  return rnntDecoder_->state();
}

std::size_t StreamingEouAsrManager::pendingSampleCount() const {
  std::lock_guard lock(mutex_);
  return audioBuffer_.size();
}

std::vector<int> StreamingEouAsrManager::accumulatedTokenIds() const {
  std::lock_guard lock(mutex_);
  return accumulatedTokenIds_;
}

int StreamingEouAsrManager::processedChunks() const {
  std::lock_guard lock(mutex_);
  return processedChunks_;
}

// Grows by shiftSamples per chunk: 5120 for the 320 ms size, even though each chunk reads 10080.
std::int64_t StreamingEouAsrManager::totalSamplesProcessed() const {
  std::lock_guard lock(mutex_);
  return totalSamplesProcessed_;
}

}  // namespace VoxLattice
