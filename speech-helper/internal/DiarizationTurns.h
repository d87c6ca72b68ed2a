#pragma once
// The speaker turns of a finished diarization: every finalized segment of every speaker
// in seconds, zero-length ones dropped, in time order.
//
//   auto turns = internal::diarizationTurns(timeline.speakers());
//   // {start, end, speaker_index} sorted by start, then end, then speaker index

#include <vector>

#include "speech-helper/SpeechEnvelope.h"
#include "speech/diarization/DiarizerTimeline.h"

namespace QuorvalenSpeechHelper::internal {

// Each bound is the segment's frame times its frame duration, multiplied in 32-bit float
// and then widened. Tentative segments are not read. A turn whose start is not before its
// end (or whose times are not numbers) is left out. The sort is stable; overlapping turns
// of different speakers are all kept and indices are not renumbered.
std::vector<DiarizationSegment> diarizationTurns(const VoxLattice::DiarizerTimeline::SpeakerMap& speakers);

}  // namespace QuorvalenSpeechHelper::internal
