#pragma once
// The streaming diarization output model. A diarizer hands it, step by step, rows of
// per-frame speaker probabilities: finalized rows, which never change, and tentative
// rows after them, which the next step replaces. The timeline keeps the rows (bounded
// by maxStoredFrames), turns each speaker column into speech segments with a
// two-threshold hysteresis that pads runs, drops short ones and bridges short gaps, and
// keeps the segments per speaker. Feeding a recording in one step or in many gives the
// same finalized segments.
//
//   DiarizerTimeline timeline(DiarizerTimelineConfig::makeDefault(2, 0.1f));
//   auto update = timeline.addPredictions(finalizedRows, tentativeRows);
//   timeline.finalize();
//   for (auto& [slot, speaker] : timeline.speakers()) speaker->finalizedSegments();
//
// Every public operation takes the timeline's lock; a diarizer that holds the lock
// itself (lock()) uses the *Unlocked bodies. Lock order: timeline, then speaker.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech/diarization/DiarizerSegment.h"
#include "speech/diarization/DiarizerSpeaker.h"
#include "speech/diarization/DiarizerTimelineConfig.h"

namespace VoxLattice {

class DiarizerTimelineError : public std::runtime_error {
 public:
  enum class Kind { misalignedFinalizedPredictions, misalignedTentativePredictions };
  DiarizerTimelineError(Kind kind, std::int64_t count, std::int64_t numSpeakers);

  Kind kind() const { return kind_; }
  std::int64_t count() const { return count_; }
  std::int64_t numSpeakers() const { return numSpeakers_; }

 private:
  Kind kind_;
  std::int64_t count_;
  std::int64_t numSpeakers_;
};

struct DiarizerTimelineUpdate {
  std::vector<DiarizerSegment> finalizedSegments;  // finalized by this step, slot by slot
  std::vector<DiarizerSegment> tentativeSegments;  // as they now stand
  DiarizerChunkResult chunkResult;                 // the rows the step consumed
};

class DiarizerTimeline {
 public:
  using SpeakerMap = std::map<std::int64_t, std::shared_ptr<DiarizerSpeaker>>;

  // Hysteresis state of one speaker slot, carried from step to step.
  struct SegmentScratch {
    static constexpr std::int64_t kNoFrame = std::numeric_limits<std::int64_t>::min();
    bool speaking = false;
    bool hasSegment = false;  // a closed segment is pending and may still be extended
    std::int64_t startFrame = kNoFrame;
    std::int64_t endFrame = kNoFrame;
    float activitySum = 0;
    std::int64_t activeFrameCount = 0;
    std::int64_t unmergedStartFrame = kNoFrame;  // padded start of the current run
    float unmergedActivitySum = 0;
    std::int64_t unmergedActiveFrameCount = 0;
    friend bool operator==(const SegmentScratch&, const SegmentScratch&) = default;
  };

  struct Snapshot {
    std::map<std::int64_t, DiarizerSpeaker::Snapshot> speakers;
    std::vector<float> finalizedPredictions;
    std::vector<float> tentativePredictions;
    std::int64_t numFinalizedFrames = 0;
    std::vector<SegmentScratch> scratches;
  };
  struct ConfiguredSnapshot {
    DiarizerTimelineConfig config;
    Snapshot snapshot;
  };

  // Throws std::invalid_argument for a negative numSpeakers.
  explicit DiarizerTimeline(DiarizerTimelineConfig config);
  // Replays the rows as one step (finalized when `isComplete`); throws
  // DiarizerTimelineError when a row count is not a multiple of numSpeakers.
  DiarizerTimeline(const std::vector<float>& finalizedPredictions, const std::vector<float>& tentativePredictions,
                   DiarizerTimelineConfig config, bool isComplete);
  DiarizerTimeline(const std::vector<float>& allPredictions, DiarizerTimelineConfig config, bool isComplete);
  DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config);
  explicit DiarizerTimeline(const ConfiguredSnapshot& snapshot);

  const DiarizerTimelineConfig& config() const { return config_; }
  std::int64_t speakerCapacity() const { return config_.numSpeakers; }

  std::vector<float> finalizedPredictions() const;
  std::vector<float> tentativePredictions() const;
  std::int64_t numFinalizedFrames() const;
  std::int64_t numTentativeFrames() const;
  std::int64_t numFrames() const;
  SpeakerMap speakers() const;
  bool hasSegments() const;
  float finalizedDuration() const;
  float tentativeDuration() const;
  float duration() const;

  DiarizerTimelineUpdate addPredictions(std::vector<float> finalizedPredictions,
                                        std::vector<float> tentativePredictions);
  DiarizerTimelineUpdate addChunk(const DiarizerChunkResult& chunk);
  // Every tentative frame and segment becomes finalized.
  void finalize();
  void reset(bool keepingSpeakers);
  void reset(const std::function<bool(const DiarizerSpeaker&)>& keepingSpeakersWhere);
  DiarizerTimelineUpdate rebuild(const std::vector<float>& finalizedPredictions,
                                 const std::vector<float>& tentativePredictions, bool keepingSpeakers, bool isComplete);
  void rollback(const Snapshot& snapshot, bool keepingSpeakers);
  Snapshot takeSnapshot() const;

  // Slot: the given one, or the lowest free one. Absent when the slot is unusable or
  // segments are not stored.
  std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::optional<std::string> named, std::optional<std::int64_t> atIndex);
  std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                 std::optional<std::int64_t> atIndex, bool transferCurrentSegment);
  std::shared_ptr<DiarizerSpeaker> removeSpeaker(std::int64_t atIndex, bool clearCurrentSegment);

  // NaN outside the stored rows or the speaker columns.
  float probability(std::int64_t speaker, std::int64_t frame) const;
  float tentativeProbability(std::int64_t speaker, std::int64_t frame) const;

  // For diarizers that compose several steps under one acquisition of the lock.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex_); }
  DiarizerTimelineUpdate addChunkUnlocked(const DiarizerChunkResult& chunk);
  void finalizeUnlocked();
  void resetUnlocked(bool keepingSpeakers);

 private:
  void updateSegments(const std::vector<float>& predictions, bool isFinalized, bool addTrailingTentative,
                      std::vector<DiarizerSegment>& finalizedOut, std::vector<DiarizerSegment>& tentativeOut);
  void emit(std::int64_t slot, std::int64_t startFrame, std::int64_t endFrame, float activitySum, std::int64_t count,
            bool isFinalized, std::vector<DiarizerSegment>& finalizedOut, std::vector<DiarizerSegment>& tentativeOut);
  void trimPredictions();
  void verifyPredictionCounts(const std::vector<float>& finalized, const std::vector<float>& tentative) const;
  DiarizerTimelineUpdate rebuildUnlocked(const std::vector<float>& finalizedPredictions,
                                         const std::vector<float>& tentativePredictions, bool keepingSpeakers,
                                         bool isComplete);
  std::optional<std::int64_t> chooseSlot(std::optional<std::int64_t> atIndex) const;

  const DiarizerTimelineConfig config_;
  mutable std::mutex mutex_;  // guards everything below
  SpeakerMap speakers_;
  std::vector<float> finalizedRows_;
  std::vector<float> tentativeRows_;
  std::int64_t finalizedCursorFrame_ = 0;
  std::vector<SegmentScratch> scratches_;
};

}  // namespace VoxLattice
