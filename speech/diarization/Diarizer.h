#pragma once
// The interface of a streaming diarizer: audio in, per-frame speaker probabilities out,
// fed into the diarizer's own DiarizerTimeline.
//
//   diarizer.addAudio(samples, 16000.0);
//   if (auto update = diarizer.process()) show(update->tentativeSegments);
//   diarizer.finalizeSession();

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "speech/diarization/DiarizerTimeline.h"

namespace VoxLattice {

class Diarizer {
 public:
  // Samples processed so far, total samples, steps done.
  using ProgressCallback = std::function<void(std::int64_t, std::int64_t, std::int64_t)>;

  virtual ~Diarizer() = default;

  virtual bool isAvailable() const = 0;
  // Output frames handed to the timeline as finalized in this session.
  virtual std::int64_t numFramesProcessed() const = 0;
  virtual std::optional<std::int64_t> targetSampleRate() const = 0;
  virtual std::optional<double> modelFrameHz() const = 0;
  virtual std::optional<std::int64_t> numSpeakers() const = 0;
  virtual DiarizerTimeline& timeline() = 0;

  // Queues mono samples (at `sourceSampleRate` when given) without running anything.
  virtual void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) = 0;
  // Runs the complete model steps of the queued audio; absent when none was ready.
  virtual std::optional<DiarizerTimelineUpdate> process() = 0;
  virtual std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                        std::optional<double> sourceSampleRate) = 0;
  // A whole recording from a reset timeline.
  virtual DiarizerTimeline& processComplete(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                            std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                            const ProgressCallback& progressCallback) = 0;
  virtual DiarizerTimeline& processComplete(const std::filesystem::path& audioFile,
                                            std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                            const ProgressCallback& progressCallback) = 0;
  virtual void reset() = 0;
  // reset() and release the models.
  virtual void cleanup() = 0;
  // Enrols one person's voice under `named`; absent when the recording landed on a
  // speaker that already has a name and overwriting was not allowed.
  virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                         std::optional<double> sourceSampleRate,
                                                         std::optional<std::string> named,
                                                         bool overwritingAssignedSpeakerName) = 0;
  // Completes the audio's end, processes what is queued and finalizes the timeline.
  virtual std::optional<DiarizerTimelineUpdate> finalizeSession() = 0;
};

}  // namespace VoxLattice
