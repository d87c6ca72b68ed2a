/*
 * Moves the speaker id and embedding into the segment and stamps it with UUID::random(), so two
 * segments with equal fields still differ by id().
 */
#include "speech/diarization/DiarizationResult.h"

namespace VoxLattice {

TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerIdValue, std::vector<float> embeddingValue, float startTime,
                                         float endTime, float quality)
    : speakerId(std::move(speakerIdValue)),
      embedding(std::move(embeddingValue)),
      startTimeSeconds(startTime),
      endTimeSeconds(endTime),
      qualityScore(quality),
      id_(UUID::random()) {}

}  // namespace VoxLattice
