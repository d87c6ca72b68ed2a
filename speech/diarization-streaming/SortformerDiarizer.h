#pragma once
// The Sortformer streaming diarizer: 16 kHz mono audio in, per-frame probabilities of up
// to four speakers out, fed into its own DiarizerTimeline, which turns them into speaker
// segments. Callers stream (addAudio, process() whenever they like, finalizeSession() at
// the end) or hand over a whole recording (processComplete). Before either, they may
// enrol named speakers from short samples of their voices: enrolment primes the model's
// speaker cache so that the voice lands in the same speaker slot later, and leaves a
// named speaker in the timeline.
//
//   SortformerDiarizer diarizer(SortformerConfig::defaultConfig());
//   diarizer.initialize("/models/Sortformer_v2.1.mlmodelc");
//   diarizer.enrollSpeaker(aliceSamples, 16000.0, "Alice", false);
//   DiarizerTimeline& timeline = diarizer.processComplete(meeting, 16000.0, std::nullopt, true, nullptr);
//
// Streamed audio and whole recordings are cut into the same log-mel frames and the same
// chunks: streaming a recording piece by piece and finalizing gives the predictions
// processComplete gives for it.
//
// One lock guards every operation, model steps included; lock order diarizer, then
// timeline, then speaker. Progress callbacks run under the lock and must not call back.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/MLModelConfiguration.h"
#include "speech/diarization-streaming/SortformerModels.h"
#include "speech/diarization-streaming/SortformerStateUpdater.h"
#include "speech/diarization-streaming/SortformerStreamingState.h"
#include "speech/diarization/Diarizer.h"
#include "speech/diarization/DiarizerTimeline.h"
#include "speech/foundation/AppLogger.h"
#include "speech/foundation/AudioMelSpectrogram.h"
#include "speech/foundation/SortformerConfig.h"

namespace VoxLattice {

class SortformerDiarizer final : public Diarizer {
 public:
  // The timeline takes `timelineConfig` with numSpeakers set to the configuration's.
  // Throws SortformerError::configurationError for a configuration validate() refuses.
  explicit SortformerDiarizer(
      const SortformerConfig& config = SortformerConfig::defaultConfig(),
      const DiarizerTimelineConfig& timelineConfig = DiarizerTimelineConfig::sortformerDefault());
  ~SortformerDiarizer() override;
  SortformerDiarizer(const SortformerDiarizer&) = delete;
  SortformerDiarizer& operator=(const SortformerDiarizer&) = delete;

  // Loads the model (see SortformerModels::load) without holding the lock, then installs
  // it with a fresh state and an empty timeline. Loading errors leave the diarizer as it was.
  void initialize(const std::filesystem::path& mainModelPath,
                  std::optional<platform::ml::MLModelConfiguration> configuration = std::nullopt);
  // The same with loaded models (the model is shared, the input arrays are the
  // diarizer's own, so several diarizers may run one loaded model at once); throws
  // SortformerError::configurationError when they were made for a configuration of other
  // shapes (the FIFO or cache would not fit).
  void initialize(const SortformerModels& models);

  // A copy of the streaming state.
  SortformerStreamingState state() const;
  const SortformerConfig& config() const { return config_; }

  bool isAvailable() const override;
  std::int64_t numFramesProcessed() const override;
  std::optional<std::int64_t> targetSampleRate() const override { return config_.sampleRate; }
  std::optional<double> modelFrameHz() const override {
    return 1.0 / static_cast<double>(config_.frameDurationSeconds());
  }
  std::optional<std::int64_t> numSpeakers() const override { return config_.numSpeakers; }
  DiarizerTimeline& timeline() override { return timeline_; }

  // Samples at config().sampleRate, no conversion. Buffers audio and features even
  // before initialisation.
  void addAudio(std::span<const float> samples);
  // Samples at `sourceSampleRate` (absent: config().sampleRate); conversion errors propagate.
  void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
  // Runs every complete chunk; absent when none was ready. Throws
  // SortformerError::notInitialized without models; model and update errors propagate
  // (the chunks already run stay applied to the state) and leave the timeline as it was.
  std::optional<DiarizerTimelineUpdate> process() override;
  std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                std::optional<double> sourceSampleRate) override;
  // The whole recording from a reset timeline. `keepingEnrolledSpeakers` absent: keep the
  // speakers and the speaker cache exactly when nothing was buffered and no chunk ran
  // since the last reset (right after enrolment or initialisation).
  DiarizerTimeline& processComplete(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                    std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                    const ProgressCallback& progressCallback) override;
  DiarizerTimeline& processComplete(const std::filesystem::path& audioFile, std::optional<bool> keepingEnrolledSpeakers,
                                    bool finalizeOnCompletion, const ProgressCallback& progressCallback) override;
  // An empty session with the models kept; drops every timeline speaker.
  void reset() override;
  // reset() and release the models and the state's memory.
  void cleanup() override;
  // Runs the voice through the model on top of the current speaker cache and names the
  // timeline speaker it lands on. Returns that speaker; absent, with the streaming state,
  // buffers and timeline (names included) restored, when the audio is too short, holds
  // no speech, or lands on a speaker named already and overwriting is off. An error
  // restores them too, then propagates.
  std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                                 std::optional<std::string> named,
                                                 bool overwritingAssignedSpeakerName) override;
  // Pads the end of the audio like a whole recording, runs what is left and finalizes the
  // timeline; absent when already finalized. Audio added afterwards starts a new feature
  // stream.
  std::optional<DiarizerTimelineUpdate> finalizeSession() override;

 private:
  struct StreamSnapshot;

  std::vector<float> normalizeSamples(std::span<const float> samples, std::optional<double> sourceSampleRate) const;
  void installModels(const SortformerModels& models);
  void startFeatureStreamLocked();
  void resetBuffersLocked(bool keepingSpeakers);
  void appendAudioLocked(std::span<const float> samples);
  void extractFeaturesLocked(bool endOfStream);
  struct NextChunk {
    std::vector<float> features;
    std::int64_t length = 0;
    std::int64_t leftOffset = 0;
  };
  std::optional<NextChunk> getNextChunkFeaturesLocked();
  StreamingUpdateResult runChunkLocked(std::span<const float> features, std::int64_t length, std::int64_t leftOffset,
                                       std::int64_t rightOffset);
  std::optional<DiarizerChunkResult> makeStreamingChunkLocked();
  std::optional<DiarizerTimelineUpdate> processLocked();
  DiarizerTimeline& processCompleteLocked(std::span<const float> samples, std::optional<bool> keepingEnrolledSpeakers,
                                          bool finalizeOnCompletion, const ProgressCallback& progressCallback);
  StreamSnapshot takeStreamSnapshotLocked() const;
  void restoreLocked(StreamSnapshot snapshot);

  mutable std::mutex lock_;  // guards everything below but config_, logger_ and stateUpdater_
  DiarizerTimeline timeline_;
  SortformerStreamingState state_;
  std::int64_t numFramesProcessed_ = 0;
  bool finalized_ = false;
  const SortformerConfig config_;
  const AppLogger logger_;
  const SortformerStateUpdater stateUpdater_;
  std::optional<SortformerModels> models_;
  std::unique_ptr<AudioMelSpectrogram> melSpectrogram_;
  // The feature stream. audioBuffer_[0] sits at padded position streamFrames_ * hop of a
  // signal that starts with nFFT / 2 zeros, exactly where the whole-recording front end
  // puts it, so both compute the same frames.
  std::vector<float> audioBuffer_;
  float lastAudioSample_ = 0.0f;         // the sample before audioBuffer_[0] (pre-emphasis carry)
  std::int64_t streamSamples_ = 0;       // audio samples added to this feature stream
  std::int64_t streamFrames_ = 0;        // mel frames computed in this feature stream
  std::vector<float> featureBuffer_;     // mel frames, frame-major, melFeatures values each
  std::int64_t startFeat_ = 0;           // frame of featureBuffer_ where the next core starts
  std::int64_t diarizerChunkIndex_ = 0;  // chunks run since the last reset
};

}  // namespace VoxLattice
