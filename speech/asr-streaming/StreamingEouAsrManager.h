#pragma once
// The cache-aware streaming recogniser of the Parakeet EOU family: a streaming encoder that
// carries its caches from chunk to chunk, an RNN-T prediction network and a joint network
// that also knows an end-of-utterance (EOU) token, plus a token vocabulary.
//
//   auto engine = std::make_shared<VoxLattice::StreamingEouAsrManager>(
//       platform::ml::MLModelConfiguration{}, VoxLattice::StreamingChunkSize::ms160);
//   engine->setEouCallback([](const std::string& text) { commit(text); });
//   engine->loadModels();                 // <data home>/VoxLattice/Models/parakeet-eou-streaming/...
//   engine->appendAudio(buffer);
//   engine->processBufferedAudio();
//   std::string text = engine->finish();
//
// Audio is converted to 16 kHz mono, cut into chunks of chunkSamples() that advance by
// shiftSamples(), turned into a 128-band log-mel per chunk and decoded greedily. Every
// chunk that adds tokens hands the whole transcript to the partial callback; when the
// decoder keeps choosing the EOU token without new words for eouDebounceMs of shifted
// audio, the end of the utterance is confirmed once and the EOU callback gets the
// transcript.
//
// Threads: chunk processing, finish(), reset(), cleanup() and the loads run one at a time;
// appendAudio(), getPartialTranscript() and the readable properties never wait for a
// chunk. Callbacks are called on the thread processing the chunk, after the chunk, with
// no lock of the engine held: they may call back into the engine.
//
// A chunk that fails (a model error, a bad model output) leaves the engine as it was
// before that chunk: caches, decoder state and transcript restored, the chunk still
// pending, so that a retry gives what an unbroken run would have given.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/asr-streaming/RnntDecoder.h"
#include "speech/asr-streaming/StreamingAsrManager.h"
#include "speech/asr-streaming/StreamingChunkSize.h"
#include "speech/asr-streaming/Tokenizer.h"
#include "speech/foundation/AppLogger.h"
#include "speech/foundation/AudioConverter.h"
#include "speech/foundation/AudioMelSpectrogram.h"
#include "speech/foundation/DownloadUtils.h"

namespace VoxLattice {

namespace StreamingEngineSupport {
struct Notification;
}

class StreamingEouAsrManager : public StreamingAsrManager {
 public:
  using Callback = std::function<void(const std::string&)>;

  explicit StreamingEouAsrManager(platform::ml::MLModelConfiguration configuration = {},
                                  StreamingChunkSize chunkSize = StreamingChunkSize::ms160, int eouDebounceMs = 1280,
                                  bool debugFeatures = false);
  ~StreamingEouAsrManager() override;
  StreamingEouAsrManager(const StreamingEouAsrManager&) = delete;
  StreamingEouAsrManager& operator=(const StreamingEouAsrManager&) = delete;

  // "Parakeet EOU 120M (<durationMs>ms)"; 630 for ms320, the chunk's length.
  std::string displayName() const override;

  void setEouCallback(Callback callback);
  void setPartialCallback(Callback callback);
  void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;

  // Finds the chunk size's model folder under `to` (default: defaultCacheDirectory()),
  // downloads the repository when a required entry is missing, and loads the folder. A
  // configuration given replaces configuration() for this and later loads.
  void loadModels(const std::optional<std::filesystem::path>& to,
                  const std::optional<platform::ml::MLModelConfiguration>& configuration,
                  const DownloadUtils::ProgressHandler& progressHandler);
  void loadModels() override;
  // Loads the three models and "vocab.json" from one folder and starts a fresh stream
  // state. Models loaded before a failure stay loaded.
  void loadModels(const std::filesystem::path& from);

  void appendAudio(const platform::media::PcmBuffer& buffer) override;
  void processBufferedAudio() override;
  // appendAudio() then processBufferedAudio(); always the empty text (the transcript
  // comes through the callbacks, getPartialTranscript() and finish()).
  std::string process(const platform::media::PcmBuffer& audioBuffer);
  // Drains every whole chunk, then pads what is left to one chunk and processes it;
  // returns the transcript since the last finish() or reset() and starts a new one.
  // Encoder caches, decoder state and end-of-utterance state carry on.
  std::string finish() override;
  void reset() override;
  void cleanup() noexcept override;
  std::string getPartialTranscript() const override;

  // Appends trunc(seconds x 16000) zeros; processes nothing. Throws std::invalid_argument
  // for a negative or non-finite duration, or one too long to hold.
  void injectSilence(double seconds);
  // Writes {"mel_features": [...], "count": n}: every chunk's mel (mel-major) since the
  // last reset(), when debugFeatures is on.
  void saveDebugFeatures(const std::filesystem::path& to) const;

  StreamingChunkSize chunkSize() const { return chunkSize_; }
  bool eouDetected() const;
  int eouDebounceMs() const;
  void setEouDebounceMs(int milliseconds);
  platform::ml::MLModelConfiguration configuration() const;
  bool debugFeatures() const { return debugFeatures_; }

  // <data home>/VoxLattice/Models/parakeet-eou-streaming.
  static std::filesystem::path defaultCacheDirectory();

  // The encoder state, for tests and diagnostics (absent before loading).
  struct EncoderState {
    std::optional<platform::ml::MLMultiArray> preCache;
    std::optional<platform::ml::MLMultiArray> cacheLastChannel;
    std::optional<platform::ml::MLMultiArray> cacheLastTime;
    std::optional<platform::ml::MLMultiArray> cacheLastChannelLen;
  };
  EncoderState encoderState() const;
  // A copy of the decoder's carried state (absent before loading).
  std::optional<RnntDecoder::State> decoderState() const;
  // Pending samples, recognised token ids and the chunk counters.
  std::size_t pendingSampleCount() const;
  std::vector<int> accumulatedTokenIds() const;
  int processedChunks() const;
  std::int64_t totalSamplesProcessed() const;

 private:
  using Notifications = std::vector<StreamingEngineSupport::Notification>;

  // Processes whole chunks until fewer than chunkSamples() are pending, delivering each
  // chunk's callbacks after it with no lock held.
  void drain();
  void resetStates();
  // One chunk; the caller holds processMutex_. Returns the callbacks to make.
  Notifications processChunkAndDecode(std::span<const float> chunk);
  Notifications runChunk(std::span<const float> chunk);
  void endOfUtteranceBookkeeping(bool chunkMetEou, std::size_t chunkTokens, Notifications& notifications);
  void resetLocked();

  const AppLogger logger_{"StreamingEOU"};
  const StreamingChunkSize chunkSize_;
  const bool debugFeatures_;
  const AudioConverter audioConverter_;

  // Held while a chunk is processed and by finish(), reset(), cleanup() and the loads:
  // the models, the encoder state, the decoder and the mel processor belong to it.
  mutable std::mutex processMutex_;
  std::shared_ptr<const platform::ml::MLModel> streamingEncoder_;
  std::shared_ptr<const platform::ml::MLModel> decoder_;
  std::shared_ptr<const platform::ml::MLModel> joint_;
  std::unique_ptr<RnntDecoder> rnntDecoder_;
  AudioMelSpectrogram melProcessor_;
  std::optional<platform::ml::MLMultiArray> preCache_;
  std::optional<platform::ml::MLMultiArray> cacheLastChannel_;
  std::optional<platform::ml::MLMultiArray> cacheLastTime_;
  std::optional<platform::ml::MLMultiArray> cacheLastChannelLen_;

  // Guards everything below; held only briefly, never across a model call or a callback.
  mutable std::mutex mutex_;
  std::shared_ptr<const Tokenizer> tokenizer_;
  std::vector<float> audioBuffer_;
  std::vector<int> accumulatedTokenIds_;
  int processedChunks_ = 0;
  bool eouDetected_ = false;
  Callback eouCallback_;
  Callback partialCallback_;
  int eouDebounceMs_ = 1280;
  std::optional<std::int64_t> eouFirstDetectedAt_;
  std::int64_t totalSamplesProcessed_ = 0;
  platform::ml::MLModelConfiguration configuration_;
  std::vector<float> debugFeatureBuffer_;
};

}  // namespace VoxLattice
