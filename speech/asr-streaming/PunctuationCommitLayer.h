#pragma once
// Turns a streaming recogniser's moving partial transcript into committed text, which
// only grows, and a ghost text, the tail that may still change. Text is committed at the
// last punctuation mark of a partial text, after a quiet period (debounce), at the end of
// an utterance, or on request; every change is reported as a CommitLayerUpdate.
//
//   platform::concurrency::SerialTimerQueue timers("voxlattice.commit");
//   auto layer = VoxLattice::PunctuationCommitLayer::create(1.5, {".", "?", "!"}, true, timers);
//   layer->setUpdateCallback([](const VoxLattice::CommitLayerUpdate& u) { show(u.committedText, u.ghostText); });
//   layer->processPartialText("Hello there. How");   // commits "Hello there. ", ghost "How"
//   layer->processPartialText("Hello there. How are you?");   // commits only "How are you? "
//
// Partial texts are cumulative (each one holds the whole utterance so far), so the layer
// remembers how much of the running text it has committed and commits only what a new
// partial text adds. A partial text that does not continue the running text means the
// recogniser started over: the old ghost text is committed first, and the new text is kept
// apart from it by one space.
//
// Characters are extended grapheme clusters; whitespace is the Unicode White_Space
// property, line breaks included. All operations may be called from any thread; the
// callback runs on the calling thread (or the timer queue's, for a debounce commit) after
// the layer's lock is released, so it may call back into the layer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/concurrency/TimerQueue.h"

namespace VoxLattice {

struct CommitReason {
  enum class Kind { punctuation, debounceTimeout, manualCommit, endOfUtterance };

  Kind kind = Kind::manualCommit;
  std::string mark;  // the punctuation character (one grapheme cluster); empty otherwise

  static CommitReason punctuation(std::string mark) { return {Kind::punctuation, std::move(mark)}; }
  static CommitReason debounceTimeout() { return {Kind::debounceTimeout, {}}; }
  static CommitReason manualCommit() { return {Kind::manualCommit, {}}; }
  static CommitReason endOfUtterance() { return {Kind::endOfUtterance, {}}; }

  bool operator==(const CommitReason&) const = default;
};

struct CommitLayerUpdate {
  std::string committedText;
  std::string ghostText;
  std::string totalText;  // committedText followed directly by ghostText
  std::optional<CommitReason> lastCommitReason;
  std::chrono::system_clock::time_point timestamp;
};

class PunctuationCommitLayer {
  struct Passkey {};

 public:
  using UpdateCallback = std::function<void(const CommitLayerUpdate&)>;

  // `debounceTimeout` in seconds must be finite, not negative and at most about 292
  // years (its nanoseconds must fit 64 bits), else std::invalid_argument. Marks are
  // compared with whole grapheme clusters. The debounce timers run on `timerQueue`, which
  // must outlive the layer; its clock also stamps the updates.
  static std::shared_ptr<PunctuationCommitLayer> create(double debounceTimeout, std::set<std::string> punctuationMarks,
                                                        bool commitOnTimeout,
                                                        platform::concurrency::TimerQueue& timerQueue);
  PunctuationCommitLayer(Passkey, double debounceTimeout, std::set<std::string> punctuationMarks, bool commitOnTimeout,
                         platform::concurrency::TimerQueue& timerQueue);
  ~PunctuationCommitLayer();
  PunctuationCommitLayer(const PunctuationCommitLayer&) = delete;
  PunctuationCommitLayer& operator=(const PunctuationCommitLayer&) = delete;

  // Commits the new part of `text` up to its last mark (with the whitespace after it, or
  // one added space); without a mark the new part becomes the ghost text and the
  // debounce timer starts.
  CommitLayerUpdate processPartialText(const std::string& text);
  // Commits the ghost text (one space added after committed text that does not end in
  // whitespace); an update is reported even when there was nothing to commit.
  CommitLayerUpdate processEOU();
  CommitLayerUpdate manualCommit();
  // Clears everything; the update (three empty texts, no reason) goes to the callback.
  void reset();
  void setUpdateCallback(UpdateCallback callback);

  double debounceTimeout() const { return debounceTimeout_; }
  bool commitOnTimeout() const { return commitOnTimeout_; }
  // Invalidations so far: every operation but setUpdateCallback makes one, and a timer
  // commits only while the count is still the one it started with.
  std::uint64_t debounceGeneration() const;

 private:
  void invalidateTimerLocked();
  void startTimerLocked();
  void onTimer(std::uint64_t generation);
  // Moves the ghost text into the committed text; false when there was none.
  bool commitGhostLocked();
  CommitLayerUpdate updateLocked(std::optional<CommitReason> reason) const;
  CommitLayerUpdate commitAndReport(CommitReason reason);
  void report(const CommitLayerUpdate& update) const;

  const double debounceTimeout_;
  const std::set<std::string> punctuationMarks_;
  const bool commitOnTimeout_;
  platform::concurrency::TimerQueue& timerQueue_;
  std::weak_ptr<PunctuationCommitLayer> self_;

  // Guards everything below.
  mutable std::mutex mutex_;
  std::string committedText_;
  std::string ghostText_;
  // The latest partial text, and how much of it (a prefix) is in the committed text.
  std::string runningText_;
  std::size_t runningCommitted_ = 0;
  std::optional<platform::concurrency::TimerQueue::TimerId> debounceTask_;
  std::uint64_t debounceGeneration_ = 0;
  UpdateCallback updateCallback_;
};

}  // namespace VoxLattice
