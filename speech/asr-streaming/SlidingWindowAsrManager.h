#pragma once
// Live transcription of one audio source with the batch recogniser: the incoming audio is
// cut into overlapping windows (left context, a centre of new audio, right context), each
// window runs as one batch pass that continues from the previous window's decoder state,
// tokens repeated from the previous window are dropped, and every window is published as
// an update. A window's text is volatile until a later window is confident enough, with
// enough audio received, to promote it into the confirmed transcript.
//
//   auto manager = std::make_shared<SlidingWindowAsrManager>(SlidingWindowAsrConfig::streaming());
//   manager->loadModels(models);
//   manager->startStreaming(AudioSource::microphone);
//   auto updates = manager->transcriptionUpdates();
//   manager->streamAudio(buffer);                 // any thread, never blocks
//   std::string text = manager->finish();         // decodes the rest
//
// Optionally, confirmed windows are rescored toward a custom vocabulary with the CTC
// companion models (configureVocabularyBoosting).
//
// Threads: every operation may be called from any thread. The state sits behind one mutex
// that is never held across a model pass, so reading texts, reset() or cancel() proceed
// while a window decodes; a window that was decoding across a reset() is discarded. One
// recognition thread per started manager; destroying the manager ends its input, stops
// that thread and waits for it.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/concurrency/Channel.h"
#include "platform/media/PcmBuffer.h"
#include "speech/asr-streaming/SlidingWindowAsrConfig.h"
#include "speech/asr-streaming/SlidingWindowTranscriptionUpdate.h"
#include "speech/asr/AsrManager.h"
#include "speech/asr/AsrModels.h"
#include "speech/asr/TdtDecoderState.h"
#include "speech/foundation/AppLogger.h"
#include "speech/foundation/AudioConverter.h"
#include "speech/foundation/AudioSource.h"
#include "speech/vocabulary/ContextBiasingConstants.h"
#include "speech/vocabulary/CtcKeywordSpotter.h"
#include "speech/vocabulary/CtcModels.h"
#include "speech/vocabulary/CustomVocabularyContext.h"
#include "speech/vocabulary/VocabularyRescorer.h"

namespace VoxLattice {

class SlidingWindowAsrManager {
 public:
  using UpdateChannel = platform::concurrency::Channel<SlidingWindowTranscriptionUpdate>;

  explicit SlidingWindowAsrManager(SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaultConfig());
  // Ends the input, cancels the recognition thread and waits for it.
  ~SlidingWindowAsrManager();
  SlidingWindowAsrManager(const SlidingWindowAsrManager&) = delete;
  SlidingWindowAsrManager& operator=(const SlidingWindowAsrManager&) = delete;

  const SlidingWindowAsrConfig& config() const { return config_; }
  std::string volatileTranscript() const;
  std::string confirmedTranscript() const;
  // The source given to startStreaming (microphone before).
  AudioSource source() const;
  // Windows decoded since creation or reset().
  int processedChunks() const;

  // Rescores confirmed windows toward `vocabulary` from now on: a keyword spotter over
  // `ctcModels` (blank id = its vocabulary size) and a rescorer whose tokenizer comes from
  // the CTC variant's default folder. Everything is built before anything is replaced: on
  // failure (the tokenizer's errors) the earlier settings stay as they were.
  void configureVocabularyBoosting(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                   std::optional<VocabularyRescorer::Config> config = std::nullopt);

  // Fetches (when missing) and loads the v3 int8 batch models, then installs them.
  void loadModels(const std::optional<std::filesystem::path>& directory,
                  const AsrModels::ProgressHandler& progressHandler = {});
  // Installs a loaded model set in a new batch recogniser.
  void loadModels(AsrModels models);

  // Checks the configuration against the installed preprocessor, makes a fresh decoder
  // state and starts the recognition thread. Throws ASRError::notInitialized without
  // models, SlidingWindowAsrError::invalidConfiguration for an unusable configuration (a
  // window the preprocessor's "audio_signal" does not take included) or a second start.
  void startStreaming(AudioSource source);
  // Queues one buffer of any PCM format; dropped once the input has ended.
  void streamAudio(const platform::media::PcmBuffer& buffer);
  // A new update stream; it replaces (and ends) the one handed out before. Ending the
  // returned channel detaches it.
  std::shared_ptr<UpdateChannel> transcriptionUpdates();

  // Ends the input, waits for the last windows and returns the final text: all windows'
  // texts (confirmed ones rescored) when vocabulary boosting is configured, else the text
  // of all tokens. Throws the last SlidingWindowAsrError::modelProcessingFailed when
  // windows were decoded and every one of them failed. The update stream stays open.
  std::string finish();
  // Drops received audio, texts and tokens and takes a fresh decoder state; stream times
  // count from 0 again. Models, input, thread, update stream and vocabulary stay.
  void reset();
  // cancel(), then releases the batch recogniser.
  void cleanup();
  // Ends the input and the update stream and cancels the recognition thread (not waited for).
  void cancel();

  // Adds the window's first stream frame (start sample / 1280, truncated) to every frame.
  static std::vector<int> applyGlobalFrameOffset(std::vector<int> frames, std::int64_t windowStartSample);

 private:
  struct Window {
    std::vector<float> samples;
    std::int64_t startSample = 0;  // absolute index of samples[0]
    std::int64_t centreStart = 0;  // absolute index where the window's new audio begins
    bool isLastChunk = false;
    std::uint64_t generation = 0;  // reset() count when the window was cut
  };
  // The vocabulary settings, replaced as one.
  struct Boosting {
    CustomVocabularyContext vocabulary;
    std::shared_ptr<const CtcKeywordSpotter> spotter;
    std::shared_ptr<const VocabularyRescorer> rescorer;
    ContextBiasingConstants::VocabSizeConfig sizeConfig;
  };

  void runRecognition(std::stop_token stop);
  void appendSamplesAndProcess(std::span<const float> samples, const std::stop_token& stop);
  void flushRemaining(const std::stop_token& stop);
  void processWindow(Window window, const std::stop_token& stop);
  void trimLocked();
  // Text state after one window; the caller holds mutex_.
  void updateTranscriptionStateLocked(const std::string& text, float confidence, bool shouldConfirm);
  std::optional<VocabularyRescorer::RescoreOutput> applyVocabularyRescoring(
      const Boosting& boosting, const std::string& text, const std::vector<TokenTiming>& tokenTimings,
      std::span<const float> windowSamples) const;
  void attemptErrorRecovery(const std::exception& error);
  void resetDecoderForRecovery();
  int contextFrameAdjustment(const Window& window) const;
  void publish(SlidingWindowTranscriptionUpdate update);
  double receivedSecondsLocked() const;

  const AppLogger logger_{"SlidingWindowASR"};
  const AudioConverter audioConverter_;
  const SlidingWindowAsrConfig config_;
  const std::int64_t chunkSamples_, leftSamples_, rightSamples_;
  platform::concurrency::Channel<platform::media::PcmBuffer> input_;

  // The current update stream, shared with the termination handlers of the streams
  // handed out (which outlive the manager when their readers do).
  struct UpdateSink {
    std::mutex mutex;
    std::shared_ptr<UpdateChannel> channel;
  };
  const std::shared_ptr<UpdateSink> sink_ = std::make_shared<UpdateSink>();

  mutable std::mutex mutex_;  // guards the fields below
  std::shared_ptr<AsrManager> asrManager_;
  AudioSource audioSource_ = AudioSource::microphone;
  std::optional<TdtDecoderState> decoderState_;
  std::vector<int> accumulatedTokens_;
  std::vector<float> sampleBuffer_;
  std::int64_t bufferStartIndex_ = 0;
  std::int64_t nextWindowCenterStart_ = 0;
  std::string volatileTranscript_;
  std::string confirmedTranscript_;
  int processedChunks_ = 0;
  std::vector<std::string> windowTexts_;  // every decoded window's final text, in order
  std::uint64_t generation_ = 0;
  int failedWindows_ = 0;
  std::exception_ptr lastWindowError_;
  std::shared_ptr<const Boosting> boosting_;
  bool started_ = false;
  std::stop_source taskStop_;
  std::shared_future<void> taskDone_;
  std::thread task_;  // last: joined before the fields above go
};

}  // namespace VoxLattice
