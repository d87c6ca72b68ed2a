#pragma once
// The output of a finished diarization: speaker-labelled time spans, and on request
// the speaker database (an embedding per speaker id) and stage timings.
//
//   TimedSpeakerSegment turn("1", embedding, 2.0f, 5.5f, 0.8f);
//   turn.durationSeconds();  // 3.5
//   DiarizationResult result({turn});

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "speech/diarization/PipelineTimings.h"
#include "speech/foundation/UUID.h"

namespace VoxLattice {

class TimedSpeakerSegment {
 public:
  // Each segment gets a fresh random id.
  TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds, float endTimeSeconds,
                      float qualityScore);

  const UUID& id() const { return id_; }
  float durationSeconds() const { return endTimeSeconds - startTimeSeconds; }

  std::string speakerId;
  std::vector<float> embedding;  // the embedding the segment was attributed with
  float startTimeSeconds;        // from the start of the audio, plus the caller's offset
  float endTimeSeconds;
  float qualityScore;

 private:
  UUID id_;
};

struct DiarizationResult {
  std::vector<TimedSpeakerSegment> segments;
  std::optional<std::map<std::string, std::vector<float>>> speakerDatabase;
  std::optional<PipelineTimings> timings;

  DiarizationResult() = default;
  explicit DiarizationResult(std::vector<TimedSpeakerSegment> segmentList,
                             std::optional<std::map<std::string, std::vector<float>>> database = std::nullopt,
                             std::optional<PipelineTimings> stageTimings = std::nullopt)
      : segments(std::move(segmentList)), speakerDatabase(std::move(database)), timings(std::move(stageTimings)) {}
};

}  // namespace VoxLattice
