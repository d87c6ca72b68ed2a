#pragma once
// The streaming diarizer over one LS-EEND model: audio goes through the feature front
// end, every chunk through the model, and the speaker-activity rows become finalized
// rows of the diarizer's DiarizerTimeline, which turns them into per-speaker segments.
//
//   auto model = std::make_shared<const LSEENDModel>(folder, MLComputeUnits::cpuOnly);
//   LSEENDDiarizer diarizer(model);
//   DiarizerTimeline& timeline = diarizer.processComplete("meeting.wav", false, true, {});
//   for (auto& [index, speaker] : timeline.speakers()) speaker->finalizedSegments();
//
// One caller at a time; the timeline may be read from other threads through its own
// locked accessors. Rows the model predicts over the silence that closes a stream are
// clipped at the end of the audio, so no segment ends after the audio does.

#include <cstdint>
#include <memory>
#include <optional>

#include "speech/diarization-streaming/LSEENDFeatureProvider.h"
#include "speech/diarization-streaming/LSEENDModel.h"
#include "speech/diarization/Diarizer.h"
#include "speech/foundation/AppLogger.h"

namespace VoxLattice {

class LSEENDDiarizer : public Diarizer {
 public:
  // No model yet; the timeline has 1 speaker column and 0.1 s frames until one comes.
  explicit LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
  // Installs the model (see initialize). Throws when the front end cannot be built.
  explicit LSEENDDiarizer(std::shared_ptr<const LSEENDModel> model,
                          std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);

  // The model of a variant and step from the default model cache (downloaded when
  // missing), on the CPU.
  LSEENDDiarizer(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                 std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);

  // A fresh front end for the model and a new, empty timeline whose speaker count and
  // frame duration are the model's, whatever the configuration said.
  void initialize(std::shared_ptr<const LSEENDModel> model);
  // The same with LSEENDModel::loadFromHuggingFace.
  void initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                  const std::optional<std::filesystem::path>& cacheDirectory, platform::ml::MLComputeUnits computeUnits,
                  const DownloadUtils::ProgressHandler& progressHandler = {});

  bool isAvailable() const override { return isAvailable_; }
  std::int64_t numFramesProcessed() const override;
  std::optional<std::int64_t> targetSampleRate() const override { return targetSampleRate_; }
  std::optional<double> modelFrameHz() const override { return modelFrameHz_; }
  std::optional<std::int64_t> numSpeakers() const override { return numSpeakers_; }
  DiarizerTimeline& timeline() override { return *timeline_; }
  const DiarizerTimelineConfig& timelineConfig() const { return timelineConfig_; }
  std::int64_t framesFedToModel() const { return framesFedToModel_; }

  void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
  std::optional<DiarizerTimelineUpdate> process() override;
  std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                std::optional<double> sourceSampleRate) override;
  DiarizerTimeline& processComplete(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                    std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                    const ProgressCallback& progressCallback) override;
  DiarizerTimeline& processComplete(const std::filesystem::path& audioFile, std::optional<bool> keepingEnrolledSpeakers,
                                    bool finalizeOnCompletion, const ProgressCallback& progressCallback) override;
  void reset() override;
  void cleanup() override;
  // The speaker the enrolment audio lands on gets the name (a speaker keeps its name
  // when none is given); the timeline is then emptied, speakers kept. Absent, with
  // everything rolled back, when the audio shows no speaker or only named ones while
  // overwriting is off.
  std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                                 std::optional<std::string> named,
                                                 bool overwritingAssignedSpeakerName) override;
  std::optional<DiarizerTimelineUpdate> finalizeSession() override;

 private:
  std::optional<DiarizerTimelineUpdate> flush(bool recordFrames, const ProgressCallback& progressCallback);
  void flush(bool recordFrames, bool finalizeOnCompletion, const ProgressCallback& progressCallback);
  DiarizerTimeline& runComplete(std::optional<bool> keepingEnrolledSpeakers);
  void resetStreamCounters();

  std::shared_ptr<const LSEENDModel> model_;
  std::unique_ptr<LSEENDFeatureProvider> session_;
  std::shared_ptr<DiarizerTimeline> timeline_;
  bool isAvailable_ = false;
  std::optional<std::int64_t> targetSampleRate_;
  std::optional<double> modelFrameHz_;
  std::optional<std::int64_t> numSpeakers_;
  std::int64_t framesFedToModel_ = 0;
  // Real audio of the stream (model rate) and rows the model produced for it, so rows
  // over the closing silence can be clipped at the audio's end.
  std::int64_t samplesInStream_ = 0;
  std::int64_t rowsInStream_ = 0;
  // Audio arrived since the stream started or was last closed with silence.
  bool streamHasOpenAudio_ = false;
  DiarizerTimelineConfig timelineConfig_;
  bool finalized_ = false;
  AppLogger logger_{"LSEENDDiarizer"};
};

}  // namespace VoxLattice
