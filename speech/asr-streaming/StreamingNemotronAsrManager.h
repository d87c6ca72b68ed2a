#pragma once
// The cache-aware streaming recogniser of the Nemotron family: a mel preprocessor, an
// encoder that carries its caches and a tail of mel frames from chunk to chunk, and a
// greedy RNN-T decode with a multi-layer LSTM prediction network whose state carries over.
//
//   auto engine = std::make_shared<VoxLattice::StreamingNemotronAsrManager>(
//       platform::ml::MLModelConfiguration{}, VoxLattice::NemotronChunkSize::ms560);
//   engine->loadModels();                 // <data home>/VoxLattice/Models/nemotron-streaming/560ms
//   engine->appendAudio(buffer);
//   engine->processBufferedAudio();       // whole chunks of config().chunkSamples()
//   std::string text = engine->finish();
//
// The sizes come from the model folder's "metadata.json" (NemotronStreamingConfig), so the
// chunk length is the loaded folder's. Threads and failures as for the end-of-utterance
// engine: chunks, finish(), reset(), cleanup() and loads run one at a time; appendAudio()
// and getPartialTranscript() never wait for a chunk; the callback runs with no engine lock
// held; a failed chunk leaves the engine as it was before that chunk, the chunk pending.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/asr-streaming/NemotronChunkSize.h"
#include "speech/asr-streaming/NemotronStreamingConfig.h"
#include "speech/asr-streaming/StreamingAsrManager.h"
#include "speech/asr-streaming/Tokenizer.h"
#include "speech/foundation/AppLogger.h"
#include "speech/foundation/AudioConverter.h"
#include "speech/foundation/DownloadUtils.h"

namespace VoxLattice {

namespace StreamingEngineSupport {
struct Notification;
}

class StreamingNemotronAsrManager : public StreamingAsrManager {
 public:
  // Non-blank symbols one encoder frame may emit.
  static constexpr int kMaxSymbolsPerFrame = 10;

  explicit StreamingNemotronAsrManager(platform::ml::MLModelConfiguration configuration = {},
                                       std::optional<NemotronChunkSize> requestedChunkSize = std::nullopt);
  ~StreamingNemotronAsrManager() override;
  StreamingNemotronAsrManager(const StreamingNemotronAsrManager&) = delete;
  StreamingNemotronAsrManager& operator=(const StreamingNemotronAsrManager&) = delete;

  // "Nemotron 0.6B (<chunkMs>ms)" with the loaded configuration's chunk length.
  std::string displayName() const override;

  // Finds the requested size's folder (1120 ms when none) under `to` (default: the model
  // store's root), downloads the repository when a required entry is missing, and loads
  // the folder. A configuration given replaces mlConfiguration() for later loads too.
  void loadModels(const std::optional<std::filesystem::path>& to,
                  const std::optional<platform::ml::MLModelConfiguration>& configuration,
                  const DownloadUtils::ProgressHandler& progressHandler);
  void loadModels() override;
  // Reads "metadata.json" (when present), the four models and "tokenizer.json" of one
  // folder and starts a fresh stream state. A bad "metadata.json" fails the load before
  // anything changes.
  void loadModels(const std::filesystem::path& from);

  void appendAudio(const platform::media::PcmBuffer& buffer) override;
  // Needs the models even with less than a chunk pending.
  void processBufferedAudio() override;
  // Checks the models, appends the buffer and drains; always the empty text.
  std::string process(const platform::media::PcmBuffer& audioBuffer);
  // Drains every whole chunk, then pads what is left to one chunk and processes it;
  // returns the transcript since the last finish() or reset() and starts a new one. The
  // encoder caches, mel tail and decoder state carry on.
  std::string finish() override;
  void reset() override;
  void cleanup() noexcept override;
  void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
  void setPartialCallback(PartialTranscriptCallback callback) { setPartialTranscriptCallback(std::move(callback)); }
  std::string getPartialTranscript() const override;

  NemotronStreamingConfig config() const;
  // The chunk size whose repository loadModels() fetches; none means 1120 ms.
  std::optional<NemotronChunkSize> requestedChunkSize() const { return requestedChunkSize_; }
  platform::ml::MLModelConfiguration mlConfiguration() const;

  // The stream state, for tests and diagnostics (arrays absent before loading).
  struct StreamState {
    std::optional<platform::ml::MLMultiArray> cacheChannel;
    std::optional<platform::ml::MLMultiArray> cacheTime;
    std::optional<platform::ml::MLMultiArray> cacheLen;
    std::optional<platform::ml::MLMultiArray> melCache;
    std::optional<platform::ml::MLMultiArray> hState;
    std::optional<platform::ml::MLMultiArray> cState;
    std::int32_t lastToken = 0;
  };
  StreamState streamState() const;
  std::size_t pendingSampleCount() const;
  std::vector<int> accumulatedTokenIds() const;

  // The encoder's mel window: [1, melFeatures, totalMelFrames] zeros, the cached frames at
  // columns 0 ..., then the first min(totalMelFrames - preEncodeCache, Tm) frames of `mel`
  // ([1, melFeatures, Tm]) from column preEncodeCache on.
  static platform::ml::MLMultiArray prependMelCache(const platform::ml::MLMultiArray& mel,
                                                    const std::optional<platform::ml::MLMultiArray>& melCache,
                                                    const NemotronStreamingConfig& config);
  // The last min(Tm, preEncodeCache) frames of `mel`, in order.
  static platform::ml::MLMultiArray extractMelCache(const platform::ml::MLMultiArray& mel,
                                                    const NemotronStreamingConfig& config);

 private:
  using Notification = StreamingEngineSupport::Notification;

  struct Models {
    std::shared_ptr<const platform::ml::MLModel> preprocessor;
    std::shared_ptr<const platform::ml::MLModel> encoder;
    std::shared_ptr<const platform::ml::MLModel> decoder;
    std::shared_ptr<const platform::ml::MLModel> joint;
  };

  bool modelsLoaded() const;
  void drain();
  // One chunk of exactly chunkSamples() samples; the caller holds processMutex_.
  std::optional<Notification> processChunk(std::span<const float> chunk);
  void resetStates();
  void resetLocked();

  const AppLogger logger_{"NemotronStreaming"};
  const AudioConverter audioConverter_;
  const std::optional<NemotronChunkSize> requestedChunkSize_;

  // Held while a chunk is processed and by finish(), reset(), cleanup() and the loads:
  // the models and the stream state belong to it.
  mutable std::mutex processMutex_;
  Models models_;
  std::optional<platform::ml::MLMultiArray> cacheChannel_;
  std::optional<platform::ml::MLMultiArray> cacheTime_;
  std::optional<platform::ml::MLMultiArray> cacheLen_;
  std::optional<platform::ml::MLMultiArray> melCache_;
  std::optional<platform::ml::MLMultiArray> hState_;
  std::optional<platform::ml::MLMultiArray> cState_;
  std::int32_t lastToken_ = 1024;

  // Guards everything below; held only briefly, never across a model call or a callback.
  mutable std::mutex mutex_;
  std::shared_ptr<const Tokenizer> tokenizer_;
  NemotronStreamingConfig config_;
  std::vector<float> audioBuffer_;
  std::vector<int> accumulatedTokenIds_;
  PartialTranscriptCallback partialCallback_;
  platform::ml::MLModelConfiguration mlConfiguration_;
};

}  // namespace VoxLattice
