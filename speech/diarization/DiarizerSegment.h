#pragma once
// Records of the streaming diarization output: one step of model output as flat
// probability rows (`DiarizerChunkResult`), and one speaker-labelled run of frames
// (`DiarizerSegment`, frames [startFrame, endFrame)).
//
//   DiarizerSegment segment(2, 10, 15, true, 0.08f, 0.9f);
//   segment.startTime();     // 0.8 s
//   segment.speakerLabel();  // "Speaker 2"

#include <cstdint>
#include <string>
#include <vector>

#include "speech/foundation/UUID.h"

namespace VoxLattice {

// Rows are row-major: the value of speaker slot s in row r is element r * numSpeakers + s.
struct DiarizerChunkResult {
  std::vector<float> finalizedPredictions;
  std::int64_t finalizedFrameCount = 0;
  std::int64_t startFrame = 0;  // absolute frame of the first finalized row
  std::vector<float> tentativePredictions;
  std::int64_t tentativeFrameCount = 0;

  DiarizerChunkResult() = default;
  DiarizerChunkResult(std::int64_t startFrame, std::vector<float> finalizedPredictions,
                      std::int64_t finalizedFrameCount, std::vector<float> tentativePredictions,
                      std::int64_t tentativeFrameCount);

  std::int64_t tentativeStartFrame() const { return startFrame + finalizedFrameCount; }
  // `frame` counts rows of this record; 0 outside the rows or the speaker columns.
  float probability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const;
  float tentativeProbability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const;
};

class DiarizerSegment {
 public:
  DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame, bool finalized,
                  float frameDurationSeconds, float activity);
  // Times in seconds, converted to frames with the given frame duration.
  static DiarizerSegment fromTimes(std::int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                   float frameDurationSeconds, float activity);

  const UUID& id() const { return id_; }
  float frameDurationSeconds() const { return frameDurationSeconds_; }

  std::int64_t speakerIndex;
  std::int64_t startFrame;
  std::int64_t endFrame;
  bool isFinalized;
  float activity;  // mean activity of the segment's active frames

  float startTime() const { return frameDurationSeconds_ * static_cast<float>(startFrame); }
  float endTime() const { return frameDurationSeconds_ * static_cast<float>(endFrame); }
  std::int64_t length() const { return endFrame - startFrame; }
  float duration() const { return frameDurationSeconds_ * static_cast<float>(length()); }
  std::string speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

  // Touching segments overlap.
  bool overlaps(const DiarizerSegment& other) const {
    return other.endFrame >= startFrame && endFrame >= other.startFrame;
  }
  // Takes the union of the frame ranges and the length-weighted mean activity.
  void absorb(const DiarizerSegment& other);
  void extendEnd(std::int64_t toFrame);
  void extendStart(std::int64_t toFrame);

  // Equal frames and speaker; id, flag and activity are not compared.
  friend bool operator==(const DiarizerSegment& a, const DiarizerSegment& b) {
    return a.startFrame == b.startFrame && a.endFrame == b.endFrame && a.speakerIndex == b.speakerIndex;
  }
  // By start, then end, then speaker.
  friend bool operator<(const DiarizerSegment& a, const DiarizerSegment& b);

 private:
  UUID id_;
  float frameDurationSeconds_;
};

}  // namespace VoxLattice
