#pragma once
// One speaker of a diarization timeline with its finalized and tentative segment lists.
// Shared by reference between the timeline and its readers; the lists are guarded by the
// speaker's own lock, so a reader gets a consistent copy while the timeline updates.
//
//   auto speaker = std::make_shared<DiarizerSpeaker>(UUID::random(), 0);
//   speaker->appendFinalized(segment);
//   speaker->description();  // "Speaker 0"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "speech/diarization/DiarizerSegment.h"

namespace VoxLattice {

class DiarizerSpeaker {
 public:
  struct Snapshot {
    std::optional<std::string> name;
    std::int64_t index = 0;
    std::vector<DiarizerSegment> finalizedSegments;
    std::vector<DiarizerSegment> tentativeSegments;
  };

  DiarizerSpeaker(UUID id, std::int64_t index, std::optional<std::string> name = std::nullopt);
  // A speaker with a fresh id and the snapshot's name, index and lists.
  explicit DiarizerSpeaker(const Snapshot& snapshot);

  const UUID& id() const { return id_; }
  // Read and written without the lock, by whoever owns the speaker at that moment.
  std::optional<std::string> name;
  std::int64_t index;

  std::vector<DiarizerSegment> finalizedSegments() const;
  std::vector<DiarizerSegment> tentativeSegments() const;
  void setFinalizedSegments(std::vector<DiarizerSegment> segments);
  void setTentativeSegments(std::vector<DiarizerSegment> segments);

  // The name, or "Speaker <index>".
  std::string description() const;
  bool hasSegments() const;
  std::int64_t segmentCount() const;
  std::int64_t finalizedSegmentCount() const;
  std::int64_t tentativeSegmentCount() const;
  std::optional<DiarizerSegment> lastSegment() const;
  float speechDuration() const;
  float finalizedSpeechDuration() const;
  float tentativeSpeechDuration() const;
  std::int64_t numSpeechFrames() const;
  std::int64_t numFinalizedSpeechFrames() const;
  std::int64_t numTentativeSpeechFrames() const;

  void rename(std::optional<std::string> newName);
  void reassign(std::int64_t toSlot);
  // Moves the tentative segments to the end of the finalized list; their flags stay.
  void finalize();
  // Empties both lists; name and index stay.
  void reset();
  void rollback(const Snapshot& snapshot, bool keepingName);
  Snapshot takeSnapshot() const;
  void clearTentative(bool keepingCapacity);
  void appendTentative(const DiarizerSegment& segment);
  void appendFinalized(const DiarizerSegment& segment);
  // To the list its isFinalized flag names.
  void append(const DiarizerSegment& segment);
  std::optional<DiarizerSegment> popLastTentative();
  std::optional<DiarizerSegment> popLastFinalized();
  std::optional<DiarizerSegment> popLast(bool fromFinalized);
  // The last tentative segment, else the last finalized one.
  std::optional<DiarizerSegment> popLast();
  // Removes what popLast() would return only when `predicate` accepts it. The
  // predicate runs under the speaker's lock and must not call back into the speaker.
  std::optional<DiarizerSegment> popLastIf(const std::function<bool(const DiarizerSegment&)>& predicate);

 private:
  UUID id_;
  mutable std::mutex mutex_;  // guards finalized_ and tentative_
  std::vector<DiarizerSegment> finalized_;
  std::vector<DiarizerSegment> tentative_;
};

}  // namespace VoxLattice
