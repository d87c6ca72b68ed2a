/*
 * Runs streaming speech recognition with four on-device models. Audio buffered by appendAudio is
 * cut into fixed chunks, and each chunk passes through the preprocessor, a mel window, the cached
 * encoder and greedy RNNT decoding with the decoder and joint models; emitted token ids accumulate
 * into a transcript. processMutex_ serialises model work and per-stream state (encoder caches, mel
 * cache, decoder state, last token, config_), while mutex_ guards the audio buffer, token ids,
 * tokenizer, callback and model configuration; when both are held, processMutex_ is taken first.
 * Partial transcripts are delivered after processMutex_ is released.
 */
#include "speech/asr-streaming/StreamingNemotronAsrManager.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

#include "speech/asr-streaming/EncoderCacheManager.h"
#include "speech/asr-streaming/RnntDecoder.h"
#include "speech/asr-streaming/StreamingAsrUtils.h"
#include "speech/asr-streaming/internal/StreamingEngineSupport.h"
#include "speech/asr/ASRError.h"
#include "speech/foundation/MLModelConfigurationUtils.h"
#include "speech/foundation/ModelNames.h"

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

// A float32 array of rank 3 with a leading 1, as every frame-carrying output must be.
bool isFrames(const MLMultiArray& array) {
  const auto& shape = array.shape();
  return array.dataType() == MLMultiArrayDataType::float32 && shape.size() == 3 && shape[0] == 1;
}

// Index of the largest element of the whole array, the lowest on ties; NaN never wins.
std::int64_t argmax(const MLMultiArray& logits) {
  const std::int64_t count = logits.count();
  std::int64_t best = 0;
  float bestValue = -std::numeric_limits<float>::infinity();
  // The fast path reads raw floats when the type and layout allow it; otherwise each element goes
  // through value(i), which handles any type or stride. If every value is NaN or negative
  // infinity, nothing beats the starting bound and index 0 is returned.
  if (logits.dataType() == MLMultiArrayDataType::float32 && logits.isContiguous()) {
    const float* values = logits.data<float>();
    for (std::int64_t i = 0; i < count; ++i)
      if (values[i] > bestValue) {
        bestValue = values[i];
        best = i;
      }
    return best;
  }
  for (std::int64_t i = 0; i < count; ++i) {
    const auto value = static_cast<float>(logits.value(i));
    if (value > bestValue) {
      bestValue = value;
      best = i;
    }
  }
  return best;
}

// Writes only element 0, which is the whole array for the shapes used here, {1} and {1, 1}.
MLMultiArray int32Array(std::vector<std::int64_t> shape, std::int32_t value) {
  MLMultiArray array(std::move(shape), MLMultiArrayDataType::int32);
  array.data<std::int32_t>()[0] = value;
  return array;
}

}  // namespace

// Before any load, config_ holds its default values, so lastToken_ starts at that config's blank
// index.
StreamingNemotronAsrManager::StreamingNemotronAsrManager(platform::ml::MLModelConfiguration configuration,
                                                         std::optional<NemotronChunkSize> requestedChunkSize)
    : requestedChunkSize_(requestedChunkSize), mlConfiguration_(configuration) {
  lastToken_ = static_cast<std::int32_t>(config_.blankIdx);
}

StreamingNemotronAsrManager::~StreamingNemotronAsrManager() = default;

std::string StreamingNemotronAsrManager::displayName() const {
  // Reads config_ through config() under mutex_, so the reported length changes once loadModels
  // finds metadata.
  return "Nemotron 0.6B (" + std::to_string(config().chunkMs) + "ms)";
}

NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

platform::ml::MLModelConfiguration StreamingNemotronAsrManager::mlConfiguration() const {
  std::lock_guard lock(mutex_);
  return mlConfiguration_;
}

void StreamingNemotronAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
  std::lock_guard lock(mutex_);
  partialCallback_ = std::move(callback);
}

void StreamingNemotronAsrManager::loadModels() { loadModels(std::nullopt, std::nullopt, {}); }

void StreamingNemotronAsrManager::loadModels(const std::optional<fs::path>& to,
                                             const std::optional<platform::ml::MLModelConfiguration>& configuration,
                                             const DownloadUtils::ProgressHandler& progressHandler) {
  // A given configuration replaces the stored one before loading, so it also applies to later
  // loads that pass none.
  if (configuration) {
    std::lock_guard lock(mutex_);
    mlConfiguration_ = *configuration;
  }
  // If no chunk size was requested, the 1120 ms repository is used.
  const Repo repository = requestedChunkSize_ ? repo(*requestedChunkSize_) : Repo::nemotronStreaming1120;
  const fs::path base = to ? *to : MLModelConfigurationUtils::defaultModelsDirectory();
  // The path overload loads from the folder resolved here.
  const fs::path modelFolder = StreamingEngineSupport::cachedOrDownloadedFolder(
      logger_, "Nemotron", repository, base, ModelNames::NemotronStreaming::requiredModels(), progressHandler);
  loadModels(modelFolder);
}

void StreamingNemotronAsrManager::loadModels(const fs::path& from) {
  // Held for the whole load so that no chunk is processed against partly replaced models, caches
  // or config.
  std::lock_guard process(processMutex_);
  logger_.info("Loading Nemotron CoreML models from " + from.string() + "...");
  const fs::path metadata = from / ModelNames::NemotronStreaming::metadata;
  // Without a metadata file, the current config_ is kept. With one, config_ is replaced while
  // mutex_ is also held, so readers holding either lock see a whole value.
  if (fs::exists(metadata)) {
    NemotronStreamingConfig loaded = NemotronStreamingConfig::from(metadata);
    logger_.info("Loaded config: " + std::to_string(loaded.chunkMs) + "ms chunks, " +
                 std::to_string(loaded.chunkMelFrames) + " mel frames");
    std::lock_guard lock(mutex_);
    config_ = std::move(loaded);
  }
  // Read once, so all four models load with the same configuration.
  const platform::ml::MLModelConfiguration configuration = mlConfiguration();
  models_.preprocessor = MLModel::load(from / ModelNames::NemotronStreaming::preprocessorFile, configuration);
  models_.encoder = MLModel::load(from / "encoder/encoder_int8.mlmodelc", configuration);
  models_.decoder = MLModel::load(from / ModelNames::NemotronStreaming::decoderFile, configuration);
  models_.joint = MLModel::load(from / ModelNames::NemotronStreaming::jointFile, configuration);
  // The tokenizer is built before mutex_ is taken, so the lock covers only the swap.
  auto tokenizer = std::make_shared<const Tokenizer>(from / ModelNames::NemotronStreaming::tokenizer);
  {
    std::lock_guard lock(mutex_);
    tokenizer_ = std::move(tokenizer);
  }
  // Caches and decoder state are rebuilt from the possibly new config_, so their shapes follow the
  // loaded metadata.
  resetStates();
  logger_.info("Nemotron models loaded successfully (" + std::to_string(config_.chunkMs) + "ms chunks).");
}

void StreamingNemotronAsrManager::resetStates() {
  // config_ changes only with processMutex_ held, as here.
  const NemotronStreamingConfig& c = config_;
  // The channel and time caches take their shapes from config_; the length cache has a single
  // element.
  auto caches = EncoderCacheManager::createInitialCaches({c.cacheChannelShape, c.cacheTimeShape, {1}});
  cacheChannel_ = std::move(caches.channel);
  cacheTime_ = std::move(caches.time);
  cacheLen_ = std::move(caches.len);
  // The encoder counts the (empty) cache as one frame from the start.
  cacheLen_->data<std::int32_t>()[0] = 1;
  melCache_.reset();
  // The decoder's h and c states start as zeros of shape [layers, 1, hidden]. lastToken_ returns
  // to blank, so the first decoder call of a new stream is fed the blank token.
  hState_ = EncoderCacheManager::createZeroArray({c.decoderLayers, 1, c.decoderHidden}, MLMultiArrayDataType::float32);
  cState_ = EncoderCacheManager::createZeroArray({c.decoderLayers, 1, c.decoderHidden}, MLMultiArrayDataType::float32);
  lastToken_ = static_cast<std::int32_t>(c.blankIdx);
}

bool StreamingNemotronAsrManager::modelsLoaded() const {
  // Checks only the four models; processChunk also checks the caches and decoder state.
  return models_.preprocessor && models_.encoder && models_.decoder && models_.joint;
}

void StreamingNemotronAsrManager::appendAudio(const platform::media::PcmBuffer& buffer) {
  std::vector<float> converted;
  // Conversion happens before mutex_ is taken, so the lock covers only the append.
  StreamingAsrUtils::appendAudio(buffer, audioConverter_, converted);
  std::lock_guard lock(mutex_);
  audioBuffer_.insert(audioBuffer_.end(), converted.begin(), converted.end());
}

void StreamingNemotronAsrManager::processBufferedAudio() {
  {
    std::lock_guard process(processMutex_);
    // The load check and the drain take processMutex_ separately; if cleanup runs in between,
    // processChunk's own check throws.
    if (!modelsLoaded()) throw ASRError::notInitialized();
  }
  drain();
}

std::string StreamingNemotronAsrManager::process(const platform::media::PcmBuffer& audioBuffer) {
  {
    std::lock_guard process(processMutex_);
    if (!modelsLoaded()) throw ASRError::notInitialized();
  }
  appendAudio(audioBuffer);
  drain();
  // Always empty. Text reaches callers through the partial callback, getPartialTranscript or
  // finish.
  return "";
}

void StreamingNemotronAsrManager::drain() {
  // Each pass takes one whole chunk, and the loop ends once fewer than chunkSamples samples
  // remain.
  while (true) {
    std::optional<Notification> notification;
    {
      std::lock_guard process(processMutex_);
      // chunkSamples is read again on each pass, so a reload between passes changes the chunk
      // length.
      const auto n = static_cast<std::size_t>(config_.chunkSamples());
      const auto chunk = StreamingEngineSupport::frontChunk(mutex_, audioBuffer_, n);
      if (!chunk) return;
      // The chunk is dropped only after it has been processed, so if processChunk throws, its
      // samples stay buffered and the exception leaves drain.
      notification = processChunk(*chunk);
      StreamingEngineSupport::dropFront(mutex_, audioBuffer_, n);
    }
    // Delivered with processMutex_ released, so the callback does not run under that lock.
    if (notification) deliver({*notification});
  }
}

std::string StreamingNemotronAsrManager::finish() {
  {
    std::lock_guard process(processMutex_);
    std::lock_guard lock(mutex_);
    // Both locks are needed: tokenizer_ is guarded by mutex_, and models_ is used under
    // processMutex_.
    if (!tokenizer_ || !modelsLoaded()) throw ASRError::notInitialized();
  }
  // Whole chunks first, so that nothing beyond the last chunk is lost.
  drain();
  // Notifications from the remaining audio are collected and delivered only after the locks are
  // released, whether the work succeeds or fails.
  std::vector<Notification> notifications;
  std::string text;
  try {
    std::lock_guard process(processMutex_);
    const auto n = static_cast<std::size_t>(config_.chunkSamples());
    // Audio appended since the drain may hold whole chunks again.
    while (const auto chunk = StreamingEngineSupport::frontChunk(mutex_, audioBuffer_, n)) {
      if (auto notification = processChunk(*chunk)) notifications.push_back(std::move(*notification));
      StreamingEngineSupport::dropFront(mutex_, audioBuffer_, n);
    }
    // Samples left after the last whole chunk go to processChunk through flushRemainder, so the
    // tail of the stream is decoded as well.
    StreamingEngineSupport::flushRemainder(mutex_, audioBuffer_, n, [&](std::span<const float> chunk) {
      if (auto notification = processChunk(chunk)) notifications.push_back(std::move(*notification));
    });
    std::lock_guard lock(mutex_);
    if (!tokenizer_) throw ASRError::notInitialized();  // cleaned up meanwhile
    // The final text covers every token since the last finish or reset. Clearing the ids starts
    // the next utterance empty, while the encoder caches, mel cache and decoder state carry over.
    text = tokenizer_->decode(accumulatedTokenIds_);
    accumulatedTokenIds_.clear();
  } catch (...) {
    // Partial transcripts that were already produced still reach the callback before the error
    // propagates.
    deliver(notifications);
    throw;
  }
  deliver(notifications);
  return text;
}

MLMultiArray StreamingNemotronAsrManager::prependMelCache(const MLMultiArray& mel,
                                                          const std::optional<MLMultiArray>& melCache,
                                                          const NemotronStreamingConfig& config) {
  const std::int64_t bands = config.melFeatures;
  const std::int64_t total = config.totalMelFrames;
  const std::int64_t pre = config.preEncodeCache;
  // Column c of band b sits at b * total + c in the window. Sources are read through their
  // strides, so they need not be contiguous.
  MLMultiArray window({1, bands, total}, MLMultiArrayDataType::float32);
  float* out = window.data<float>();
  auto copyFrames = [&](const MLMultiArray& source, std::int64_t firstSourceFrame, std::int64_t frames,
                        std::int64_t firstColumn) {
    const float* in = source.data<float>();
    const auto& strides = source.strides();
    for (std::int64_t b = 0; b < bands; ++b)
      for (std::int64_t f = 0; f < frames; ++f)
        out[b * total + firstColumn + f] = in[b * strides[1] + (firstSourceFrame + f) * strides[2]];
  };
  // For example, with preEncodeCache 9 and totalMelFrames 65, columns 0 to 8 take cached frames
  // and columns 9 to 64 take mel frames 0 to 55. A cache shorter than pre fills fewer leading
  // columns, and the copy counts never exceed the window.
  if (melCache) copyFrames(*melCache, 0, std::min({melCache->shape()[2], pre, total}), 0);
  copyFrames(mel, 0, std::min(total - pre, mel.shape()[2]), pre);
  return window;
}

MLMultiArray StreamingNemotronAsrManager::extractMelCache(const MLMultiArray& mel,
                                                          const NemotronStreamingConfig& config) {
  const std::int64_t bands = config.melFeatures;
  const std::int64_t frames = mel.shape()[2];
  // Keeps the last k = min(frames, preEncodeCache) frames. For example, 56 frames with a cache of
  // 9 keep frames 47 to 55, stored contiguously as [1, bands, k]; prependMelCache then places them
  // before the next chunk's frames.
  const std::int64_t k = std::min(frames, config.preEncodeCache);
  MLMultiArray tail({1, bands, k}, MLMultiArrayDataType::float32);
  const float* in = mel.data<float>();
  float* out = tail.data<float>();
  const auto& strides = mel.strides();
  for (std::int64_t b = 0; b < bands; ++b)
    for (std::int64_t f = 0; f < k; ++f) out[b * k + f] = in[b * strides[1] + (frames - k + f) * strides[2]];
  return tail;
}

std::optional<StreamingNemotronAsrManager::Notification> StreamingNemotronAsrManager::processChunk(
    std::span<const float> chunk) {
  // After cleanup the caches and states are null, so this also rejects a chunk when the stream was
  // torn down after a caller's load check.
  if (!modelsLoaded() || !cacheChannel_ || !cacheTime_ || !cacheLen_ || !hState_ || !cState_)
    throw ASRError::notInitialized();
  // Held by reference for the whole chunk; callers hold processMutex_, which is the only lock
  // under which config_ changes.
  const NemotronStreamingConfig& config = config_;

  MLMultiArray audio({1, static_cast<std::int64_t>(chunk.size())}, MLMultiArrayDataType::float32);
  std::memcpy(audio.data<float>(), chunk.data(), chunk.size() * sizeof(float));
  // The preprocessor receives the chunk as [1, N] floats together with its length N.
  const auto preprocessed =
      models_.preprocessor->prediction(MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue>{
          {"audio", MLFeatureValue(audio)},
          {"audio_length", MLFeatureValue(int32Array({1}, static_cast<std::int32_t>(chunk.size())))}}));
  const auto mel = outputArray(preprocessed, "mel");
  if (!mel) throw ASRError::processingFailed("Preprocessor failed to produce mel output");
  if (!isFrames(*mel) || mel->shape()[1] != config.melFeatures)
    throw ASRError::processingFailed("Invalid preprocessor output mel: expected float32 [1, " +
                                     std::to_string(config.melFeatures) + ", T], got " + mel->description());
  // The previous chunk's cached frames lead the window and give the encoder context from before
  // this chunk.
  const MLMultiArray window = prependMelCache(*mel, melCache_, config);

  // What a failure must put back; outputs are new arrays, so the old handles keep their values.
  const auto cacheChannel = cacheChannel_;
  const auto cacheTime = cacheTime_;
  const auto cacheLen = cacheLen_;
  // The token, ids, h and c are worked on as locals and written back only after the whole chunk
  // succeeds. Together with the cache restore in the catch block, this means a failed chunk leaves
  // the stream state as it was.
  std::vector<int> newIds;
  std::int32_t token = lastToken_;
  MLMultiArray h = *hState_;
  MLMultiArray c = *cState_;
  // Taken from this chunk's mel rather than from the window, and committed only on success.
  MLMultiArray newMelCache = extractMelCache(*mel, config);
  try {
    const auto encoderOutput =
        models_.encoder->prediction(MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue>{
            {"mel", MLFeatureValue(window)},
            {"mel_length", MLFeatureValue(int32Array({1}, static_cast<std::int32_t>(config.totalMelFrames)))},
            {"cache_channel", MLFeatureValue(*cacheChannel_)},
            {"cache_time", MLFeatureValue(*cacheTime_)},
            {"cache_len", MLFeatureValue(*cacheLen_)}}));
    // The encoder's new caches replace the current ones immediately; if a later step throws, the
    // catch block puts the saved handles back.
    replaceCache(encoderOutput, "cache_channel_out", cacheChannel_);
    replaceCache(encoderOutput, "cache_time_out", cacheTime_);
    replaceCache(encoderOutput, "cache_len_out", cacheLen_);
    const auto encoded = outputArray(encoderOutput, "encoded");
    if (!encoded) throw ASRError::processingFailed("Encoder failed to produce output");
    if (!isFrames(*encoded) || encoded->shape()[1] < 1)
      throw ASRError::processingFailed("Invalid encoder output encoded: expected float32 [1, D, T], got " +
                                       encoded->description());

    const std::int64_t features = encoded->shape()[1];
    const std::int64_t frames = encoded->shape()[2];
    // Greedy decoding: for each encoder frame, up to kMaxSymbolsPerFrame non-blank tokens are
    // emitted, and a blank moves on to the next frame.
    for (std::int64_t f = 0; f < frames; ++f) {
      const MLMultiArray step = RnntDecoder::extractEncoderStep(*encoded, f, features);
      for (int symbols = 0; symbols < kMaxSymbolsPerFrame;) {
        // The decoder is fed the last emitted token (blank at the start of a stream) and the
        // current h and c. When the result is blank, its outputs are discarded, so the state
        // advances only with emitted tokens.
        const auto decoderOutput = models_.decoder->prediction(MLDictionaryFeatureProvider(
            std::map<std::string, MLFeatureValue>{{"token", MLFeatureValue(int32Array({1, 1}, token))},
                                                  {"token_length", MLFeatureValue(int32Array({1}, 1))},
                                                  {"h_in", MLFeatureValue(h)},
                                                  {"c_in", MLFeatureValue(c)}}));
        const auto projection = outputArray(decoderOutput, "decoder_out");
        const auto hOut = outputArray(decoderOutput, "h_out");
        const auto cOut = outputArray(decoderOutput, "c_out");
        if (!projection || !hOut || !cOut) throw ASRError::processingFailed("Decoder failed");
        // The state goes back in on the next call: it must keep its shape and type.
        for (const auto& [name, array] :
             {std::pair<const char*, const MLMultiArray&>{"h_out", *hOut}, {"c_out", *cOut}})
          if (array.shape() != h.shape() || array.dataType() != MLMultiArrayDataType::float32)
            throw ASRError::processingFailed(std::string("Invalid decoder output ") + name + ": expected " +
                                             h.description() + ", got " + array.description());
        if (!isFrames(*projection) || projection->shape()[2] < 1)
          throw ASRError::processingFailed("Invalid decoder output decoder_out: expected float32 [1, H, U], got " +
                                           projection->description());
        // The first step along the third dimension.
        const MLMultiArray sliced =
            MLMultiArray::view(*projection, 0, {1, projection->shape()[1], 1},
                               {projection->shape()[1] * projection->strides()[1], projection->strides()[1], 1})
                .contiguousCopy();
        const auto jointOutput =
            models_.joint->prediction(MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue>{
                {"encoder", MLFeatureValue(step)}, {"decoder", MLFeatureValue(sliced)}}));
        const auto logits = outputArray(jointOutput, "logits");
        if (!logits) throw ASRError::processingFailed("Joint failed");
        // The upper bound ensures the argmax index still fits after the cast to int32 below.
        if (logits->count() < 1 || logits->count() > std::numeric_limits<std::int32_t>::max())
          throw ASRError::processingFailed("Invalid joint output logits: " + logits->description());
        const auto k = static_cast<std::int32_t>(argmax(*logits));
        // A blank ends the frame without advancing token, h or c. symbols counts only emitted
        // tokens, so the loop stops at a blank or at the cap.
        if (k == config.blankIdx) break;
        newIds.push_back(k);
        token = k;
        h = *hOut;
        c = *cOut;
        ++symbols;
      }
    }
  } catch (...) {
    cacheChannel_ = cacheChannel;
    cacheTime_ = cacheTime;
    cacheLen_ = cacheLen;
    throw;
  }

  // Reached only when the whole chunk has decoded; the mel tail, last token and decoder state now
  // become the stream's state.
  melCache_ = std::move(newMelCache);
  lastToken_ = token;
  hState_ = std::move(h);
  cState_ = std::move(c);
  std::lock_guard lock(mutex_);
  accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), newIds.begin(), newIds.end());
  // No notification is produced if the chunk added no tokens or if no callback or tokenizer is
  // set; the ids are kept either way.
  if (newIds.empty() || !partialCallback_ || !tokenizer_) return std::nullopt;
  // The text is the whole transcript so far, decoded from all accumulated ids, not only from this
  // chunk's tokens.
  return Notification{partialCallback_, tokenizer_->decode(accumulatedTokenIds_)};
}

void StreamingNemotronAsrManager::reset() {
  std::lock_guard process(processMutex_);
  resetLocked();
}

// The caller must hold processMutex_. Buffered audio and ids are dropped first, then the caches
// and decoder state are rebuilt.
void StreamingNemotronAsrManager::resetLocked() {
  {
    std::lock_guard lock(mutex_);
    audioBuffer_.clear();
    accumulatedTokenIds_.clear();
  }
  try {
    resetStates();
  } catch (const std::exception& error) {
    logger_.error(std::string("Failed to reset states: ") + error.what());
  }
}

// Releases the models and per-stream state. Afterwards modelsLoaded is false, so processing throws
// notInitialized until loadModels runs again. The tokenizer is dropped under mutex_, so finish and
// getPartialTranscript see that it is gone.
void StreamingNemotronAsrManager::cleanup() noexcept {
  {
    std::lock_guard process(processMutex_);
    resetLocked();
    models_ = {};
    cacheChannel_.reset();
    cacheTime_.reset();
    cacheLen_.reset();
    melCache_.reset();
    hState_.reset();
    cState_.reset();
    std::lock_guard lock(mutex_);
    tokenizer_.reset();
  }
  logger_.info("StreamingNemotronAsrManager resources cleaned up");
}

std::string StreamingNemotronAsrManager::getPartialTranscript() const {
  std::lock_guard lock(mutex_);
  // Empty before loading and after cleanup.
  if (!tokenizer_) return "";
  return tokenizer_->decode(accumulatedTokenIds_);
}

StreamingNemotronAsrManager::StreamState StreamingNemotronAsrManager::streamState() const {
  // Taken under processMutex_, so the returned handles all come from the same point between
  // chunks.
  std::lock_guard process(processMutex_);
  return {cacheChannel_, cacheTime_, cacheLen_, melCache_, hState_, cState_, lastToken_};
}

std::size_t StreamingNemotronAsrManager::pendingSampleCount() const {
  std::lock_guard lock(mutex_);
  return audioBuffer_.size();
}

std::vector<int> StreamingNemotronAsrManager::accumulatedTokenIds() const {
  std::lock_guard lock(mutex_);
  return accumulatedTokenIds_;
}

}  // namespace VoxLattice
