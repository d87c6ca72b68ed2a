/*
 * Keeps a streaming diarization timeline as flat row-major probability rows. Finalized rows
 * accumulate up to an optional cap, tentative rows are replaced by each chunk, and a map from
 * speaker slot to shared speaker objects receives the segments. A chunk is validated, its
 * finalized rows are appended and trimmed, and each speaker's tentative segments are cleared.
 * Segments are then derived from the finalized rows before the frame cursor advances, and from the
 * tentative rows after it. Public methods take the timeline's mutex and delegate to an Unlocked
 * variant where one exists, so construction and rebuild can chain steps under one lock.
 */
#include "speech/diarization/DiarizerTimeline.h"

#include <cmath>

namespace VoxLattice {
namespace {

// Builds, for example, "The number of finalized predictions (7) isn't a multiple of the speaker
// count (3)."
std::string misalignedMessage(DiarizerTimelineError::Kind kind, std::int64_t count, std::int64_t numSpeakers) {
  const char* first = kind == DiarizerTimelineError::Kind::misalignedFinalizedPredictions
                          ? "The number of finalized predictions ("
                          : "The number of tentative predictions (";
  return first + std::to_string(count) + ") isn't a " + "multiple of the speaker count (" +
         std::to_string(numSpeakers) + ").";
}

// Counts whole rows only, rounding down; with zero speakers it returns 0 instead of dividing by
// zero.
std::int64_t rowsIn(const std::vector<float>& values, std::int64_t numSpeakers) {
  return numSpeakers > 0 ? static_cast<std::int64_t>(values.size()) / numSpeakers : 0;
}

}  // namespace

DiarizerTimelineError::DiarizerTimelineError(Kind kind, std::int64_t count, std::int64_t numSpeakers)
    : std::runtime_error(misalignedMessage(kind, count, numSpeakers)),
      kind_(kind),
      count_(count),
      numSpeakers_(numSpeakers) {}

// A speaker count of zero is accepted. The scratch state holds one entry per slot, indexed by slot
// number.
DiarizerTimeline::DiarizerTimeline(DiarizerTimelineConfig config) : config_(config) {
  if (config_.numSpeakers < 0) {
    throw std::invalid_argument("a timeline needs a speaker count of at least 0, got " +
                                std::to_string(config_.numSpeakers));
  }
  scratches_.assign(static_cast<size_t>(config_.numSpeakers), SegmentScratch{});
}

// Runs the config constructor first, then rebuilds under the lock; isComplete finalizes the
// tentative rows straight away.
DiarizerTimeline::DiarizerTimeline(const std::vector<float>& finalizedPredictions,
                                   const std::vector<float>& tentativePredictions, DiarizerTimelineConfig config,
                                   bool isComplete)
    : DiarizerTimeline(config) {
  std::lock_guard lock(mutex_);
  rebuildUnlocked(finalizedPredictions, tentativePredictions, false, isComplete);
}

DiarizerTimeline::DiarizerTimeline(const std::vector<float>& allPredictions, DiarizerTimelineConfig config,
                                   bool isComplete)
    : DiarizerTimeline(allPredictions, {}, config, isComplete) {}

// Speakers are recreated from their snapshots with fresh ids, and only when segments are stored.
DiarizerTimeline::DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config) : DiarizerTimeline(config) {
  finalizedRows_ = snapshot.finalizedPredictions;
  tentativeRows_ = snapshot.tentativePredictions;
  finalizedCursorFrame_ = snapshot.numFinalizedFrames;
  scratches_ = snapshot.scratches;
  // Resized to this config's speaker count, so a snapshot taken with a different count is padded
  // with empty scratch entries or cut.
  scratches_.resize(static_cast<size_t>(config_.numSpeakers));
  if (config_.storeSegments) {
    for (const auto& [slot, speaker] : snapshot.speakers) speakers_[slot] = std::make_shared<DiarizerSpeaker>(speaker);
  }
}

DiarizerTimeline::DiarizerTimeline(const ConfiguredSnapshot& snapshot)
    : DiarizerTimeline(snapshot.snapshot, snapshot.config) {}

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
  std::lock_guard lock(mutex_);
  return finalizedRows_;
}

std::vector<float> DiarizerTimeline::tentativePredictions() const {
  std::lock_guard lock(mutex_);
  return tentativeRows_;
}

std::int64_t DiarizerTimeline::numFinalizedFrames() const {
  std::lock_guard lock(mutex_);
  return finalizedCursorFrame_;
}

std::int64_t DiarizerTimeline::numTentativeFrames() const {
  std::lock_guard lock(mutex_);
  // Tentative rows are counted from the stored values, whereas the finalized count is the cursor,
  // which trimming never lowers.
  return rowsIn(tentativeRows_, config_.numSpeakers);
}

std::int64_t DiarizerTimeline::numFrames() const {
  std::lock_guard lock(mutex_);
  return finalizedCursorFrame_ + rowsIn(tentativeRows_, config_.numSpeakers);
}

DiarizerTimeline::SpeakerMap DiarizerTimeline::speakers() const {
  std::lock_guard lock(mutex_);
  return speakers_;
}

// Takes each speaker's lock while holding the timeline's lock, the same nesting used by every loop
// over speakers_ in this file.
bool DiarizerTimeline::hasSegments() const {
  std::lock_guard lock(mutex_);
  for (const auto& [slot, speaker] : speakers_) {
    if (speaker->hasSegments()) return true;
  }
  return false;
}

// Reads the frame count through the locked accessor; config_ is only assigned during construction.
float DiarizerTimeline::finalizedDuration() const {
  return config_.frameDurationSeconds * static_cast<float>(numFinalizedFrames());
}

float DiarizerTimeline::tentativeDuration() const {
  return config_.frameDurationSeconds * static_cast<float>(numTentativeFrames());
}

float DiarizerTimeline::duration() const { return config_.frameDurationSeconds * static_cast<float>(numFrames()); }

// The chunk starts at the current cursor and counts whole rows; misaligned input is rejected
// inside addChunkUnlocked before any state changes.
DiarizerTimelineUpdate DiarizerTimeline::addPredictions(std::vector<float> finalizedPredictions,
                                                        std::vector<float> tentativePredictions) {
  std::lock_guard lock(mutex_);
  const std::int64_t finalizedCount = rowsIn(finalizedPredictions, config_.numSpeakers);
  const std::int64_t tentativeCount = rowsIn(tentativePredictions, config_.numSpeakers);
  return addChunkUnlocked(DiarizerChunkResult(finalizedCursorFrame_, std::move(finalizedPredictions), finalizedCount,
                                              std::move(tentativePredictions), tentativeCount));
}

DiarizerTimelineUpdate DiarizerTimeline::addChunk(const DiarizerChunkResult& chunk) {
  std::lock_guard lock(mutex_);
  return addChunkUnlocked(chunk);
}

DiarizerTimelineUpdate DiarizerTimeline::addChunkUnlocked(const DiarizerChunkResult& chunk) {
  // Checked first, so a misaligned chunk throws with the rows, cursor and speakers untouched.
  verifyPredictionCounts(chunk.finalizedPredictions, chunk.tentativePredictions);
  // A cap of 0 stores no finalized rows at all; with no cap the rows are stored and
  // trimPredictions returns without trimming.
  if (!config_.maxStoredFrames || *config_.maxStoredFrames != 0) {
    finalizedRows_.insert(finalizedRows_.end(), chunk.finalizedPredictions.begin(), chunk.finalizedPredictions.end());
    trimPredictions();
  }
  // The new tentative rows replace the previous ones. Each speaker's tentative segments are
  // dropped with their capacity kept, because the tentative rows are processed again below.
  tentativeRows_ = chunk.tentativePredictions;
  for (const auto& [slot, speaker] : speakers_) speaker->clearTentative(true);
  DiarizerTimelineUpdate update;
  // Finalized rows are processed while the cursor still marks this chunk's first frame. The
  // tentative pass runs after the cursor has moved past them, at the frame where the tentative
  // rows begin.
  updateSegments(chunk.finalizedPredictions, true, false, update.finalizedSegments, update.tentativeSegments);
  finalizedCursorFrame_ += chunk.finalizedFrameCount;
  updateSegments(chunk.tentativePredictions, false, true, update.finalizedSegments, update.tentativeSegments);
  // The returned update carries the chunk as it was given, including its own startFrame.
  update.chunkResult = chunk;
  return update;
}

void DiarizerTimeline::finalize() {
  std::lock_guard lock(mutex_);
  finalizeUnlocked();
}

void DiarizerTimeline::finalizeUnlocked() {
  // Promotes the tentative rows and each speaker's tentative segments; with a cap of 0, the trim
  // then removes every stored row.
  finalizedRows_.insert(finalizedRows_.end(), tentativeRows_.begin(), tentativeRows_.end());
  finalizedCursorFrame_ += rowsIn(tentativeRows_, config_.numSpeakers);
  tentativeRows_.clear();
  for (const auto& [slot, speaker] : speakers_) speaker->finalize();
  trimPredictions();
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
  std::lock_guard lock(mutex_);
  resetUnlocked(keepingSpeakers);
}

// Rows, cursor and scratch state are always cleared. With keepingSpeakers set, the existing
// speaker objects stay in the map but are emptied.
void DiarizerTimeline::resetUnlocked(bool keepingSpeakers) {
  finalizedRows_.clear();
  tentativeRows_.clear();
  finalizedCursorFrame_ = 0;
  scratches_.assign(static_cast<size_t>(config_.numSpeakers), SegmentScratch{});
  if (keepingSpeakers) {
    for (const auto& [slot, speaker] : speakers_) speaker->reset();
  } else {
    speakers_.clear();
  }
}

// Works like resetUnlocked but decides per speaker: speakers the predicate accepts are emptied,
// and the rest are erased from the map.
void DiarizerTimeline::reset(const std::function<bool(const DiarizerSpeaker&)>& keepingSpeakersWhere) {
  std::lock_guard lock(mutex_);
  finalizedRows_.clear();
  tentativeRows_.clear();
  finalizedCursorFrame_ = 0;
  scratches_.assign(static_cast<size_t>(config_.numSpeakers), SegmentScratch{});
  for (auto it = speakers_.begin(); it != speakers_.end();) {
    if (keepingSpeakersWhere(*it->second)) {
      it->second->reset();
      ++it;
    } else {
      it = speakers_.erase(it);
    }
  }
}

DiarizerTimelineUpdate DiarizerTimeline::rebuild(const std::vector<float>& finalizedPredictions,
                                                 const std::vector<float>& tentativePredictions, bool keepingSpeakers,
                                                 bool isComplete) {
  std::lock_guard lock(mutex_);
  return rebuildUnlocked(finalizedPredictions, tentativePredictions, keepingSpeakers, isComplete);
}

DiarizerTimelineUpdate DiarizerTimeline::rebuildUnlocked(const std::vector<float>& finalizedPredictions,
                                                         const std::vector<float>& tentativePredictions,
                                                         bool keepingSpeakers, bool isComplete) {
  // Validated before the reset, so a misaligned input leaves the current state in place.
  verifyPredictionCounts(finalizedPredictions, tentativePredictions);
  resetUnlocked(keepingSpeakers);
  finalizedRows_ = finalizedPredictions;
  tentativeRows_ = tentativePredictions;
  DiarizerTimelineUpdate update;
  updateSegments(finalizedPredictions, true, false, update.finalizedSegments, update.tentativeSegments);
  // The cursor is set after the finalized pass and before the tentative pass, in the same order as
  // addChunkUnlocked.
  finalizedCursorFrame_ = rowsIn(finalizedPredictions, config_.numSpeakers);
  updateSegments(tentativePredictions, false, true, update.finalizedSegments, update.tentativeSegments);
  // A complete rebuild finalizes, which also trims; otherwise only the trim runs.
  if (isComplete) {
    finalizeUnlocked();
  } else {
    trimPredictions();
  }
  // Reports the whole input as one chunk starting at frame 0.
  update.chunkResult = DiarizerChunkResult(0, finalizedPredictions, rowsIn(finalizedPredictions, config_.numSpeakers),
                                           tentativePredictions, rowsIn(tentativePredictions, config_.numSpeakers));
  return update;
}

// Rows, cursor and scratch state come from the snapshot. Speakers present in both are rolled back
// in place, and keepingSpeakers also keeps their current names. Speakers found only in the
// snapshot are not recreated, and without keepingSpeakers any speaker absent from the snapshot is
// removed.
void DiarizerTimeline::rollback(const Snapshot& snapshot, bool keepingSpeakers) {
  std::lock_guard lock(mutex_);
  finalizedRows_ = snapshot.finalizedPredictions;
  tentativeRows_ = snapshot.tentativePredictions;
  finalizedCursorFrame_ = snapshot.numFinalizedFrames;
  scratches_ = snapshot.scratches;
  scratches_.resize(static_cast<size_t>(config_.numSpeakers));
  for (const auto& [slot, saved] : snapshot.speakers) {
    if (auto it = speakers_.find(slot); it != speakers_.end()) it->second->rollback(saved, keepingSpeakers);
  }
  if (!keepingSpeakers) {
    std::erase_if(speakers_, [&](const auto& entry) { return !snapshot.speakers.contains(entry.first); });
  }
}

DiarizerTimeline::Snapshot DiarizerTimeline::takeSnapshot() const {
  std::lock_guard lock(mutex_);
  Snapshot snapshot;
  for (const auto& [slot, speaker] : speakers_) snapshot.speakers[slot] = speaker->takeSnapshot();
  snapshot.finalizedPredictions = finalizedRows_;
  snapshot.tentativePredictions = tentativeRows_;
  snapshot.numFinalizedFrames = finalizedCursorFrame_;
  snapshot.scratches = scratches_;
  return snapshot;
}

// An explicit index must lie in [0, numSpeakers) and may already be occupied. Otherwise the lowest
// free slot is chosen, or nullopt when all are taken; with 3 slots and 0 and 2 in use, slot 1 is
// chosen.
std::optional<std::int64_t> DiarizerTimeline::chooseSlot(std::optional<std::int64_t> atIndex) const {
  if (atIndex) {
    if (*atIndex < 0 || *atIndex >= config_.numSpeakers) return std::nullopt;
    return atIndex;
  }
  for (std::int64_t slot = 0; slot < config_.numSpeakers; ++slot) {
    if (!speakers_.contains(slot)) return slot;
  }
  return std::nullopt;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::optional<std::string> named,
                                                                 std::optional<std::int64_t> atIndex) {
  std::lock_guard lock(mutex_);
  // Returns nullptr when segments are not stored or no slot fits. An existing speaker at the slot
  // is renamed rather than replaced.
  if (!config_.storeSegments) return nullptr;
  const auto slot = chooseSlot(atIndex);
  if (!slot) return nullptr;
  if (auto it = speakers_.find(*slot); it != speakers_.end()) {
    it->second->rename(std::move(named));
    return it->second;
  }
  auto speaker = std::make_shared<DiarizerSpeaker>(UUID::random(), *slot, std::move(named));
  speakers_[*slot] = speaker;
  return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                                 std::optional<std::int64_t> atIndex,
                                                                 bool transferCurrentSegment) {
  std::lock_guard lock(mutex_);
  if (!config_.storeSegments || !speaker) return nullptr;
  const auto slot = chooseSlot(atIndex);
  if (!slot) return nullptr;
  // A reference, so the reset below writes to the stored per-slot entry.
  SegmentScratch& scratch = scratches_[static_cast<size_t>(*slot)];
  if (transferCurrentSegment) {
    const auto old = speakers_.find(*slot);
    // When the slot's scratch shows speaking and a different speaker held the slot, that speaker's
    // last segment moves to the new one if it began at or after the scratch's start frame. For a
    // start at frame 40, a segment [42,50) moves and [30,50) stays.
    if (scratch.speaking && old != speakers_.end() && old->second != speaker) {
      const std::int64_t runStart = scratch.startFrame;
      // popLastIf returns before append is called, so the two speakers' locks are never held
      // together.
      if (auto moved = old->second->popLastIf([&](const DiarizerSegment& s) { return s.startFrame >= runStart; })) {
        speaker->append(*moved);
      }
    }
  } else {
    // Without a transfer, the slot's scratch state is cleared.
    scratch = SegmentScratch{};
  }
  // The speaker's index is set to the slot, and it replaces any previous holder in the map. That
  // holder keeps its segments, except one moved above.
  speaker->reassign(*slot);
  speakers_[*slot] = speaker;
  return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::removeSpeaker(std::int64_t atIndex, bool clearCurrentSegment) {
  std::lock_guard lock(mutex_);
  if (atIndex < 0 || atIndex >= config_.numSpeakers) return nullptr;
  // The scratch reset happens even when no speaker holds the slot.
  if (clearCurrentSegment) scratches_[static_cast<size_t>(atIndex)] = SegmentScratch{};
  const auto it = speakers_.find(atIndex);
  if (it == speakers_.end()) return nullptr;
  auto removed = it->second;
  speakers_.erase(it);
  return removed;
}

// frame is absolute. Rows may have been trimmed from the front, so the index counts back from the
// end of the stored values. With 2 speakers, cursor 10 and 6 stored values (frames 7 to 9), frame
// 9 gives (9 - 10) * 2 + 6 = 4, while frame 10 gives 6 and frame 6 gives -2, so both of those
// return NaN.
float DiarizerTimeline::probability(std::int64_t speaker, std::int64_t frame) const {
  std::lock_guard lock(mutex_);
  const std::int64_t n = config_.numSpeakers;
  const auto stored = static_cast<std::int64_t>(finalizedRows_.size());
  const std::int64_t index = (frame - finalizedCursorFrame_) * n + stored;
  if (index < 0 || index >= stored || speaker >= n || speaker < 0) return std::nanf("");
  return finalizedRows_[static_cast<size_t>(index + speaker)];
}

// Tentative rows start at the cursor, so frame cursor + k reads row k; frames outside the rows and
// out-of-range speakers give NaN.
float DiarizerTimeline::tentativeProbability(std::int64_t speaker, std::int64_t frame) const {
  std::lock_guard lock(mutex_);
  const std::int64_t n = config_.numSpeakers;
  const std::int64_t index = (frame - finalizedCursorFrame_) * n;
  if (index < 0 || index >= static_cast<std::int64_t>(tentativeRows_.size()) || speaker >= n || speaker < 0) {
    return std::nanf("");
  }
  return tentativeRows_[static_cast<size_t>(index + speaker)];
}

// Drops the oldest values beyond cap * numSpeakers: with cap 3, 2 speakers and 10 values, the
// first 4 values (two rows) go. The cursor is left unchanged, which is why probability indexes
// from the end.
void DiarizerTimeline::trimPredictions() {
  if (!config_.maxStoredFrames) return;
  const std::int64_t excess =
      static_cast<std::int64_t>(finalizedRows_.size()) - *config_.maxStoredFrames * config_.numSpeakers;
  if (excess > 0) finalizedRows_.erase(finalizedRows_.begin(), finalizedRows_.begin() + excess);
}

void DiarizerTimeline::verifyPredictionCounts(const std::vector<float>& finalized,
                                              const std::vector<float>& tentative) const {
  const std::int64_t n = config_.numSpeakers;
  // With zero speakers only empty input passes; otherwise the size must divide evenly, so 7 values
  // for 3 speakers fails.
  const auto aligned = [n](const std::vector<float>& values) {
    return n == 0 ? values.empty() : static_cast<std::int64_t>(values.size()) % n == 0;
  };
  // Finalized values are checked first, so when both inputs are misaligned the error names the
  // finalized count.
  if (!aligned(finalized)) {
    throw DiarizerTimelineError(DiarizerTimelineError::Kind::misalignedFinalizedPredictions,
                                static_cast<std::int64_t>(finalized.size()), n);
  }
  if (!aligned(tentative)) {
    throw DiarizerTimelineError(DiarizerTimelineError::Kind::misalignedTentativePredictions,
                                static_cast<std::int64_t>(tentative.size()), n);
  }
}

}  // namespace VoxLattice
