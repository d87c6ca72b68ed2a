/*
 * Turns each speaker's finalized segments into seconds-based turns, skipping null speaker entries.
 * The turns are then sorted by start, then end, then speaker index.
 */
#include "speech-helper/internal/DiarizationTurns.h"

#include <algorithm>
#include <tuple>

namespace QuorvalenSpeechHelper::internal {

std::vector<DiarizationSegment> diarizationTurns(const VoxLattice::DiarizerTimeline::SpeakerMap& speakers) {
  std::vector<DiarizationSegment> turns;
  for (const auto& [index, speaker] : speakers) {
    if (!speaker) continue;
    for (const auto& segment : speaker->finalizedSegments()) {
      const float start = static_cast<float>(segment.startFrame) * segment.frameDurationSeconds();
      const float end = static_cast<float>(segment.endFrame) * segment.frameDurationSeconds();
      // Written as !(start < end) so that NaN times are dropped along with empty and reversed
      // spans.
      if (!(start < end)) continue;
      // The speaker index is taken from the segment itself, not from the map's key.
      turns.push_back({static_cast<double>(start), static_cast<double>(end), segment.speakerIndex});
    }
  }
  std::stable_sort(turns.begin(), turns.end(), [](const DiarizationSegment& a, const DiarizationSegment& b) {
    return std::tie(a.start, a.end, a.speakerIndex) < std::tie(b.start, b.end, b.speakerIndex);
  });
  return turns;
}

}  // namespace QuorvalenSpeechHelper::internal
