/*
 * Keeps a committed text that only grows and a ghost text from cumulative partial transcripts. All
 * state sits under one mutex. Each operation first invalidates any pending debounce timer by
 * cancelling it and raising a generation count, then builds the update while locked. report() then
 * hands the update to the callback after the lock is released. A debounce timer holds only a weak
 * reference, which create() sets up. When it fires it commits only if the generation it captured
 * is still current.
 */
#include "speech/asr-streaming/PunctuationCommitLayer.h"

#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "speech/foundation/NumberText.h"
#include "speech/vocabulary/UnicodeText.h"

namespace VoxLattice {

namespace {

// 2^63 ns: the first duration a signed 64-bit nanosecond count cannot hold.
constexpr double kMaxTimeoutSeconds = 9223372036.854775807;

// Works on the last grapheme cluster, so a multi-byte whitespace character such as U+2028 counts.
// An empty text gives false, so no separating space is added before the first commit.
bool endsInWhiteSpace(const std::string& text) {
  if (text.empty()) return false;
  const auto characters = unicode::graphemes(text);
  return !characters.empty() && unicode::isWhiteSpace(characters.back());
}

}  // namespace

std::shared_ptr<PunctuationCommitLayer> PunctuationCommitLayer::create(double debounceTimeout,
                                                                       std::set<std::string> punctuationMarks,
                                                                       bool commitOnTimeout,
                                                                       platform::concurrency::TimerQueue& timerQueue) {
  // The constructor needs a Passkey, so only create() can build a layer. self_ can be set only
  // once a shared_ptr owns the object. Without it, every timer would capture an empty weak
  // reference and never commit.
  auto layer = std::make_shared<PunctuationCommitLayer>(Passkey{}, debounceTimeout, std::move(punctuationMarks),
                                                        commitOnTimeout, timerQueue);
  layer->self_ = layer;
  return layer;
}

PunctuationCommitLayer::PunctuationCommitLayer(Passkey, double debounceTimeout, std::set<std::string> punctuationMarks,
                                               bool commitOnTimeout, platform::concurrency::TimerQueue& timerQueue)
    : debounceTimeout_(debounceTimeout),
      punctuationMarks_(std::move(punctuationMarks)),
      commitOnTimeout_(commitOnTimeout),
      timerQueue_(timerQueue) {
  // startTimerLocked turns the timeout into a signed 64-bit nanosecond count, so 1e10 seconds is
  // refused and 9e9 is accepted. NaN fails isfinite.
  if (!std::isfinite(debounceTimeout) || debounceTimeout < 0.0 || debounceTimeout >= kMaxTimeoutSeconds)
    throw std::invalid_argument("debounceTimeout must be finite, not negative and below " +
                                shortestNumberText(kMaxTimeoutSeconds) + " seconds, got " +
                                shortestNumberText(debounceTimeout));
}

PunctuationCommitLayer::~PunctuationCommitLayer() {
  std::lock_guard lock(mutex_);
  if (debounceTask_) timerQueue_.cancel(*debounceTask_);
}

void PunctuationCommitLayer::setUpdateCallback(UpdateCallback callback) {
  std::lock_guard lock(mutex_);
  updateCallback_ = std::move(callback);
}

std::uint64_t PunctuationCommitLayer::debounceGeneration() const {
  std::lock_guard lock(mutex_);
  return debounceGeneration_;
}

// The caller holds mutex_. Raising the generation covers a timer that cancel could not stop, such
// as one already running or a queue whose cancel does nothing.
void PunctuationCommitLayer::invalidateTimerLocked() {
  if (debounceTask_) timerQueue_.cancel(*debounceTask_);
  debounceTask_.reset();
  ++debounceGeneration_;
}

// Invalidating first keeps at most one timer pending. The generation is read after the increase,
// so a partial text without a mark raises the count twice. For example, 1.5 s becomes 1500000000
// ns.
void PunctuationCommitLayer::startTimerLocked() {
  invalidateTimerLocked();
  const std::uint64_t generation = debounceGeneration_;
  const auto delay = std::chrono::nanoseconds(static_cast<std::int64_t>(std::trunc(debounceTimeout_ * 1e9)));
  // Only a weak reference: a pending timer does not keep the layer alive.
  debounceTask_ = timerQueue_.after(delay, [weak = self_, generation] {
    if (const auto layer = weak.lock()) layer->onTimer(generation);
  });
}

void PunctuationCommitLayer::onTimer(std::uint64_t generation) {
  // commitOnTimeout_ is const, so it is read without the lock.
  if (!commitOnTimeout_) return;
  CommitLayerUpdate update;
  {
    std::lock_guard lock(mutex_);
    // A stale timer returns without an update. An empty ghost also gives no update.
    if (generation != debounceGeneration_) return;
    debounceTask_.reset();
    if (!commitGhostLocked()) return;
    update = updateLocked(CommitReason::debounceTimeout());
  }
  report(update);
}

bool PunctuationCommitLayer::commitGhostLocked() {
  if (ghostText_.empty()) return false;
  // A space is added only between two non-empty pieces. For example, "a," and ghost "b" give "a,
  // b", while "Hello, " takes its ghost unchanged.
  if (!committedText_.empty() && !endsInWhiteSpace(committedText_)) committedText_ += ' ';
  committedText_ += ghostText_;
  ghostText_.clear();
  // The whole running text is committed now.
  runningCommitted_ = runningText_.size();
  return true;
}

CommitLayerUpdate PunctuationCommitLayer::updateLocked(std::optional<CommitReason> reason) const {
  return {committedText_, ghostText_, committedText_ + ghostText_, std::move(reason), timerQueue_.now()};
}

// The callback is copied under the lock and called outside it. This lets the callback call back
// into the layer without deadlock.
void PunctuationCommitLayer::report(const CommitLayerUpdate& update) const {
  UpdateCallback callback;
  {
    std::lock_guard lock(mutex_);
    callback = updateCallback_;
  }
  if (callback) callback(update);
}

CommitLayerUpdate PunctuationCommitLayer::processPartialText(const std::string& text) {
  CommitLayerUpdate update;
  {
    std::lock_guard lock(mutex_);
    invalidateTimerLocked();
    std::size_t offset = 0;
    // runningCommitted_ is 0 for a fresh utterance, so there is no prefix to check.
    if (runningCommitted_ > 0) {
      if (text.size() >= runningCommitted_ &&
          text.compare(0, runningCommitted_, runningText_, 0, runningCommitted_) == 0) {
        offset = runningCommitted_;  // the running text goes on: only its new part counts
      } else {
        // This sets runningCommitted_, but the assignment below replaces it with 0.
        commitGhostLocked();  // the recogniser started over: keep what it had
      }
    }
    runningText_ = text;
    runningCommitted_ = offset;

    // Only the new part is scanned, so a mark already committed is not found again. Marks are
    // matched as whole clusters, so "." with a combining accent is no mark.
    const std::vector<std::string> characters = unicode::graphemes(std::string_view(text).substr(offset));
    std::size_t mark = characters.size();
    for (std::size_t i = characters.size(); i-- > 0;)
      if (punctuationMarks_.count(characters[i])) {
        mark = i;
        break;
      }
    std::optional<CommitReason> reason;
    if (mark < characters.size()) {
      // Example: "It works. Two more" with offset 0 has its mark at cluster 8. This gives after =
      // 9 and rest = 10, the committed text "It works. ", the ghost "Two more" and
      // runningCommitted_ = 10.
      std::size_t after = offset;  // byte just past the mark
      for (std::size_t i = 0; i <= mark; ++i) after += characters[i].size();
      std::size_t rest = after;  // first byte at or after it that is not whitespace
      for (std::size_t i = mark + 1; i < characters.size() && unicode::isWhiteSpace(characters[i]); ++i)
        rest += characters[i].size();
      // A new running text is a new utterance: kept apart from text committed before it,
      // as a committed ghost would be. A continuation is appended exactly.
      if (offset == 0 && !committedText_.empty() && !endsInWhiteSpace(committedText_)) committedText_ += ' ';
      committedText_.append(text, offset, after - offset);
      // runningCommitted_ counts bytes of the running text, not of the committed text, so this
      // added space does not shift it.
      if (rest == after) committedText_ += ' ';
      else committedText_.append(text, after, rest - after);
      ghostText_ = text.substr(rest);
      runningCommitted_ = rest;
      reason = CommitReason::punctuation(characters[mark]);
    } else {
      // The previous ghost is replaced rather than committed: a cumulative partial text already
      // contains it.
      ghostText_ = text.substr(offset);
      startTimerLocked();
    }
    update = updateLocked(std::move(reason));
  }
  report(update);
  return update;
}

// An update is reported even when there was no ghost to commit.
CommitLayerUpdate PunctuationCommitLayer::commitAndReport(CommitReason reason) {
  CommitLayerUpdate update;
  {
    std::lock_guard lock(mutex_);
    invalidateTimerLocked();
    commitGhostLocked();
    update = updateLocked(std::move(reason));
  }
  report(update);
  return update;
}

CommitLayerUpdate PunctuationCommitLayer::processEOU() { return commitAndReport(CommitReason::endOfUtterance()); }

CommitLayerUpdate PunctuationCommitLayer::manualCommit() { return commitAndReport(CommitReason::manualCommit()); }

// With runningCommitted_ at 0 and no committed text, the next partial text starts at offset 0 and
// gets no separating space.
void PunctuationCommitLayer::reset() {
  CommitLayerUpdate update;
  {
    std::lock_guard lock(mutex_);
    invalidateTimerLocked();
    committedText_.clear();
    ghostText_.clear();
    runningText_.clear();
    runningCommitted_ = 0;
    update = updateLocked(std::nullopt);
  }
  report(update);
}

}  // namespace VoxLattice
