/*
 * Implements the chunk-result readers and the segment arithmetic. Both probability lookups share
 * one bounds-checked row reader, and segments merge or grow only by widening their frame range.
 */
#include "speech/diarization/DiarizerSegment.h"

#include <algorithm>
#include <tuple>

#include "speech/diarization/DiarizerTimelineConfig.h"

namespace VoxLattice {

DiarizerChunkResult::DiarizerChunkResult(std::int64_t startFrame_, std::vector<float> finalized,
                                         std::int64_t finalizedCount, std::vector<float> tentative,
                                         std::int64_t tentativeCount)
    : finalizedPredictions(std::move(finalized)),
      finalizedFrameCount(finalizedCount),
      startFrame(startFrame_),
      tentativePredictions(std::move(tentative)),
      tentativeFrameCount(tentativeCount) {}

namespace {

// Reads element frame * numSpeakers + speaker. It returns 0 when the frame is outside the row
// count, the speaker is outside the columns, or the vector is shorter than the count claims. For
// rows {0.1, 0.2, 0.3, 0.4}, count 2 and 2 speakers, speaker 1 of frame 1 is element 3, which is
// 0.4.
float rowValue(const std::vector<float>& rows, std::int64_t count, std::int64_t speaker, std::int64_t frame,
               std::int64_t numSpeakers) {
  if (frame >= count || speaker >= numSpeakers || frame < 0 || speaker < 0) return 0.0f;
  const auto index = static_cast<size_t>(frame * numSpeakers + speaker);
  return index < rows.size() ? rows[index] : 0.0f;
}

}  // namespace

float DiarizerChunkResult::probability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const {
  return rowValue(finalizedPredictions, finalizedFrameCount, speaker, frame, numSpeakers);
}

float DiarizerChunkResult::tentativeProbability(std::int64_t speaker, std::int64_t frame,
                                                std::int64_t numSpeakers) const {
  return rowValue(tentativePredictions, tentativeFrameCount, speaker, frame, numSpeakers);
}

// Each constructed segment gets a new random id; equality and ordering ignore it.
DiarizerSegment::DiarizerSegment(std::int64_t speakerIndex_, std::int64_t startFrame_, std::int64_t endFrame_,
                                 bool finalized, float frameDurationSeconds, float activity_)
    : speakerIndex(speakerIndex_),
      startFrame(startFrame_),
      endFrame(endFrame_),
      isFinalized(finalized),
      activity(activity_),
      id_(UUID::random()),
      frameDurationSeconds_(frameDurationSeconds) {}

// Converts both times with framesFromSeconds, using the same frame duration the segment keeps for
// its time accessors.
DiarizerSegment DiarizerSegment::fromTimes(std::int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                           float frameDurationSeconds, float activity) {
  return DiarizerSegment(speakerIndex, framesFromSeconds(startTime, frameDurationSeconds),
                         framesFromSeconds(endTime, frameDurationSeconds), finalized, frameDurationSeconds, activity);
}

// Activity becomes the length-weighted mean: [0,2) at 1.0 absorbing [5,11) at 0.0 gives (1*2 +
// 0*6) / 8 = 0.25. The range becomes the span of both, so any gap between them is covered too. Two
// empty segments give activity 0 instead of dividing by zero.
void DiarizerSegment::absorb(const DiarizerSegment& other) {
  const float l1 = static_cast<float>(length());
  const float l2 = static_cast<float>(other.length());
  activity = l1 + l2 > 0 ? (activity * l1 + other.activity * l2) / (l1 + l2) : 0.0f;
  startFrame = std::min(startFrame, other.startFrame);
  endFrame = std::max(endFrame, other.endFrame);
}

// Only lengthens the segment; a target already inside the range leaves it unchanged, and
// extendStart below works the same way.
void DiarizerSegment::extendEnd(std::int64_t toFrame) { endFrame = std::max(endFrame, toFrame); }

void DiarizerSegment::extendStart(std::int64_t toFrame) { startFrame = std::min(startFrame, toFrame); }

bool operator<(const DiarizerSegment& a, const DiarizerSegment& b) {
  return std::tie(a.startFrame, a.endFrame, a.speakerIndex) < std::tie(b.startFrame, b.endFrame, b.speakerIndex);
}

}  // namespace VoxLattice
