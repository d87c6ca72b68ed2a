/*
 * Implements a speaker's two segment lists behind one mutex. Every accessor takes the lock and
 * returns either a copy or a computed total, and every mutation runs under the same lock, so a
 * reader never sees a list half changed. Popping prefers the tentative list, matching lastSegment.
 * Snapshots copy both lists together with the name and index, so that rollback can restore them.
 */
#include "speech/diarization/DiarizerSpeaker.h"

namespace VoxLattice {
namespace {

// Sums the segment durations, each using that segment's own frame duration.
float durationOf(const std::vector<DiarizerSegment>& segments) {
  float sum = 0.0f;
  for (const auto& segment : segments) sum += segment.duration();
  return sum;
}

std::int64_t framesOf(const std::vector<DiarizerSegment>& segments) {
  std::int64_t sum = 0;
  for (const auto& segment : segments) sum += segment.length();
  return sum;
}

// Copies the last segment out before removing it; returns nullopt on an empty list.
std::optional<DiarizerSegment> popBack(std::vector<DiarizerSegment>& list) {
  if (list.empty()) return std::nullopt;
  DiarizerSegment last = list.back();
  list.pop_back();
  return last;
}

}  // namespace

DiarizerSpeaker::DiarizerSpeaker(UUID id, std::int64_t index_, std::optional<std::string> name_)
    : name(std::move(name_)), index(index_), id_(id) {}

// Takes the name, index and both lists from the snapshot but gets a new random id, so the result
// is a distinct speaker.
DiarizerSpeaker::DiarizerSpeaker(const Snapshot& snapshot)
    : name(snapshot.name),
      index(snapshot.index),
      id_(UUID::random()),
      finalized_(snapshot.finalizedSegments),
      tentative_(snapshot.tentativeSegments) {}

// Returns a copy made under the lock, so the caller can iterate over it while the timeline keeps
// appending.
std::vector<DiarizerSegment> DiarizerSpeaker::finalizedSegments() const {
  std::lock_guard lock(mutex_);
  return finalized_;
}

std::vector<DiarizerSegment> DiarizerSpeaker::tentativeSegments() const {
  std::lock_guard lock(mutex_);
  return tentative_;
}

void DiarizerSpeaker::setFinalizedSegments(std::vector<DiarizerSegment> segments) {
  std::lock_guard lock(mutex_);
  finalized_ = std::move(segments);
}

void DiarizerSpeaker::setTentativeSegments(std::vector<DiarizerSegment> segments) {
  std::lock_guard lock(mutex_);
  tentative_ = std::move(segments);
}

std::string DiarizerSpeaker::description() const {
  std::lock_guard lock(mutex_);
  // Without a name, index 3 gives "Speaker 3".
  return name ? *name : "Speaker " + std::to_string(index);
}

bool DiarizerSpeaker::hasSegments() const {
  std::lock_guard lock(mutex_);
  return !finalized_.empty() || !tentative_.empty();
}

std::int64_t DiarizerSpeaker::segmentCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::int64_t>(finalized_.size() + tentative_.size());
}

std::int64_t DiarizerSpeaker::finalizedSegmentCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::int64_t>(finalized_.size());
}

std::int64_t DiarizerSpeaker::tentativeSegmentCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::int64_t>(tentative_.size());
}

// Checks the tentative list first, the same order that popLast() and popLastIf use.
std::optional<DiarizerSegment> DiarizerSpeaker::lastSegment() const {
  std::lock_guard lock(mutex_);
  if (!tentative_.empty()) return tentative_.back();
  if (!finalized_.empty()) return finalized_.back();
  return std::nullopt;
}

float DiarizerSpeaker::speechDuration() const {
  std::lock_guard lock(mutex_);
  return durationOf(finalized_) + durationOf(tentative_);
}

float DiarizerSpeaker::finalizedSpeechDuration() const {
  std::lock_guard lock(mutex_);
  return durationOf(finalized_);
}

float DiarizerSpeaker::tentativeSpeechDuration() const {
  std::lock_guard lock(mutex_);
  return durationOf(tentative_);
}

std::int64_t DiarizerSpeaker::numSpeechFrames() const {
  std::lock_guard lock(mutex_);
  return framesOf(finalized_) + framesOf(tentative_);
}

std::int64_t DiarizerSpeaker::numFinalizedSpeechFrames() const {
  std::lock_guard lock(mutex_);
  return framesOf(finalized_);
}

std::int64_t DiarizerSpeaker::numTentativeSpeechFrames() const {
  std::lock_guard lock(mutex_);
  return framesOf(tentative_);
}

void DiarizerSpeaker::rename(std::optional<std::string> newName) {
  std::lock_guard lock(mutex_);
  name = std::move(newName);
}

void DiarizerSpeaker::reassign(std::int64_t toSlot) {
  std::lock_guard lock(mutex_);
  index = toSlot;
}

// Appends in order without re-sorting or merging, and leaves each segment's isFinalized flag as it
// was.
void DiarizerSpeaker::finalize() {
  std::lock_guard lock(mutex_);
  finalized_.insert(finalized_.end(), tentative_.begin(), tentative_.end());
  tentative_.clear();
}

void DiarizerSpeaker::reset() {
  std::lock_guard lock(mutex_);
  finalized_.clear();
  tentative_.clear();
}

// The index and both lists always come from the snapshot; with keepingName set, the current name
// stays instead of the saved one.
void DiarizerSpeaker::rollback(const Snapshot& snapshot, bool keepingName) {
  std::lock_guard lock(mutex_);
  index = snapshot.index;
  finalized_ = snapshot.finalizedSegments;
  tentative_ = snapshot.tentativeSegments;
  if (!keepingName) name = snapshot.name;
}

DiarizerSpeaker::Snapshot DiarizerSpeaker::takeSnapshot() const {
  std::lock_guard lock(mutex_);
  return {name, index, finalized_, tentative_};
}

// clear keeps the allocation for the next chunk's segments; shrink_to_fit only requests that it be
// released.
void DiarizerSpeaker::clearTentative(bool keepingCapacity) {
  std::lock_guard lock(mutex_);
  tentative_.clear();
  if (!keepingCapacity) tentative_.shrink_to_fit();
}

void DiarizerSpeaker::appendTentative(const DiarizerSegment& segment) {
  std::lock_guard lock(mutex_);
  tentative_.push_back(segment);
}

void DiarizerSpeaker::appendFinalized(const DiarizerSegment& segment) {
  std::lock_guard lock(mutex_);
  finalized_.push_back(segment);
}

// Routed by the segment's own flag, so a segment marked unfinalized lands in the tentative list.
void DiarizerSpeaker::append(const DiarizerSegment& segment) {
  std::lock_guard lock(mutex_);
  (segment.isFinalized ? finalized_ : tentative_).push_back(segment);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastTentative() {
  std::lock_guard lock(mutex_);
  return popBack(tentative_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastFinalized() {
  std::lock_guard lock(mutex_);
  return popBack(finalized_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLast(bool fromFinalized) {
  std::lock_guard lock(mutex_);
  return popBack(fromFinalized ? finalized_ : tentative_);
}

// Falls back to the finalized list only when the tentative list is empty; returns nullopt when
// both are empty.
std::optional<DiarizerSegment> DiarizerSpeaker::popLast() {
  std::lock_guard lock(mutex_);
  return popBack(tentative_.empty() ? finalized_ : tentative_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastIf(
    const std::function<bool(const DiarizerSegment&)>& predicate) {
  std::lock_guard lock(mutex_);
  // Picks the same list as popLast(). The predicate sees the last segment under the lock, and a
  // rejection leaves both lists unchanged.
  auto& list = tentative_.empty() ? finalized_ : tentative_;
  if (list.empty() || !predicate(list.back())) return std::nullopt;
  return popBack(list);
}

}  // namespace VoxLattice
