// The timeline's segmenter: per speaker slot, a two-threshold hysteresis with onset and
// offset padding, a minimum run length and bridging of short gaps. Its state
// (SegmentScratch) carries over from one block of rows to the next, which is what makes
// feeding a recording in one step or in many give the same finalized segments.

#include "speech/diarization/DiarizerTimeline.h"

namespace VoxLattice {

void DiarizerTimeline::emit(std::int64_t slot, std::int64_t startFrame, std::int64_t endFrame, float activitySum,
                            std::int64_t count, bool isFinalized, std::vector<DiarizerSegment>& finalizedOut,
                            std::vector<DiarizerSegment>& tentativeOut) {
  const float activity = count >= 1 ? activitySum / static_cast<float>(count) : 0.0f;
  DiarizerSegment segment(slot, startFrame, endFrame, isFinalized, config_.frameDurationSeconds, activity);
  if (config_.storeSegments) {
    auto& speaker = speakers_[slot];
    if (!speaker) speaker = std::make_shared<DiarizerSpeaker>(UUID::random(), slot);
    if (isFinalized) {
      speaker->appendFinalized(segment);
    } else {
      speaker->appendTentative(segment);
    }
  }
  (isFinalized ? finalizedOut : tentativeOut).push_back(std::move(segment));
}

void DiarizerTimeline::updateSegments(const std::vector<float>& predictions, bool isFinalized,
                                      bool addTrailingTentative, std::vector<DiarizerSegment>& finalizedOut,
                                      std::vector<DiarizerSegment>& tentativeOut) {
  if (predictions.empty() && !addTrailingTentative) return;
  const std::int64_t n = config_.numSpeakers;
  if (n <= 0) return;
  const std::int64_t rows = static_cast<std::int64_t>(predictions.size()) / n;
  const std::int64_t cursor = finalizedCursorFrame_;
  const std::int64_t end = cursor + rows;
  const std::int64_t padSum = config_.onsetPadFrames + config_.offsetPadFrames;
  const std::int64_t minSpan = padSum + config_.minFramesOn;
  const std::int64_t horizon = end - config_.minFramesOff - padSum;

  for (std::int64_t slot = 0; slot < n; ++slot) {
    SegmentScratch w = scratches_[static_cast<size_t>(slot)];
    for (std::int64_t i = 0; i < rows; ++i) {
      const std::int64_t frame = cursor + i;
      const float p = predictions[static_cast<size_t>(i * n + slot)];
      if (w.speaking) {
        if (p >= config_.offsetThreshold) {
          w.unmergedActiveFrameCount += 1;
          w.unmergedActivitySum += evaluateActivity(config_.activityType, p);
          continue;
        }
        // The run ends at this frame (a NaN counts as below the threshold).
        const std::int64_t runEnd = frame + config_.offsetPadFrames;
        if (runEnd >= w.unmergedStartFrame + minSpan) {
          w.endFrame = runEnd;
          w.activitySum += w.unmergedActivitySum;
          w.activeFrameCount += w.unmergedActiveFrameCount;
          w.hasSegment = true;
        } else {
          // Too short: dropped, and a segment pending before it stays pending.
          w.hasSegment = w.endFrame >= w.startFrame + minSpan;
        }
        w.speaking = false;
      } else if (p > config_.onsetThreshold) {
        const std::int64_t start = frame - config_.onsetPadFrames;
        w.unmergedStartFrame = start;
        w.unmergedActivitySum = evaluateActivity(config_.activityType, p);
        w.unmergedActiveFrameCount = 1;
        if (w.hasSegment && w.endFrame + config_.minFramesOff < start) {
          emit(slot, w.startFrame, w.endFrame, w.activitySum, w.activeFrameCount, isFinalized, finalizedOut,
               tentativeOut);
          w.startFrame = start;
          w.activitySum = 0;
          w.activeFrameCount = 0;
        } else if (!w.hasSegment) {
          w.startFrame = start;
        }
        // A pending segment within reach is bridged: the run extends it when it ends.
        w.hasSegment = false;
        w.speaking = true;
      }
    }

    if (isFinalized) {
      if (w.hasSegment && w.endFrame < horizon) {
        emit(slot, w.startFrame, w.endFrame, w.activitySum, w.activeFrameCount, true, finalizedOut, tentativeOut);
        w.hasSegment = false;
        w.activitySum = 0;
        w.activeFrameCount = 0;
      }
      scratches_[static_cast<size_t>(slot)] = w;
      continue;
    }
    // Tentative pass: the carried state stays as it was; report what is still open.
    if (w.hasSegment) {
      emit(slot, w.startFrame, w.endFrame, w.activitySum, w.activeFrameCount, false, finalizedOut, tentativeOut);
    }
    if (addTrailingTentative && w.speaking) {
      const std::int64_t trailingEnd = end + config_.offsetPadFrames;
      if (trailingEnd >= w.startFrame + minSpan) {
        if (trailingEnd >= w.unmergedStartFrame + minSpan) {
          emit(slot, w.startFrame, trailingEnd, w.activitySum + w.unmergedActivitySum,
               w.activeFrameCount + w.unmergedActiveFrameCount, false, finalizedOut, tentativeOut);
        } else {
          emit(slot, w.startFrame, w.endFrame, w.activitySum, w.activeFrameCount, false, finalizedOut, tentativeOut);
        }
      }
    }
  }
}

}  // namespace VoxLattice
