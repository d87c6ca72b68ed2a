/*
 * Keeps a map of armed timers and a map of delivered reminder keys, both touched on the main
 * queue. rebuildSchedule cancels every armed timer, queries the store over the lookback-to-horizon
 * window and passes each event's start and end to schedule(). schedule() skips delivered keys,
 * drops missed ones, fires those within the grace at once and arms a timer for the rest. Timers
 * land in timerFired, which checks the wall clock again before firing. Queued callbacks hold a
 * weak_ptr to alive_, so work left on the queue after destruction does nothing.
 */
#include "desktop-helpers/calendar/CalendarScheduler.h"

#include <cmath>

namespace QuorvalenCalendarHelper {
namespace {

using std::chrono::duration;
using std::chrono::duration_cast;

duration<double> secondsOf(double seconds) { return duration<double>(seconds); }

// The constants are seconds as doubles; duration_cast truncates them toward zero to whole
// nanoseconds.
std::chrono::nanoseconds nanosecondsOf(double seconds) {
  return duration_cast<std::chrono::nanoseconds>(secondsOf(seconds));
}

}  // namespace

CalendarScheduler::CalendarScheduler(platform::desktop::CalendarEventStore& eventStore, JsonEmitter& emitter,
                                     platform::concurrency::TimerQueue& mainQueue,
                                     std::optional<DeliveredReminders> deliveredFile)
    : eventStore_(eventStore), emitter_(emitter), mainQueue_(mainQueue), deliveredFile_(std::move(deliveredFile)) {}

CalendarScheduler::~CalendarScheduler() { stop(); }

void CalendarScheduler::start() {
  // running_ makes a second start() do nothing.
  if (running_) return;
  running_ = true;
  if (deliveredFile_) {
    // The file is loaded before the first rebuild so reminders an earlier run wrote are skipped;
    // emplace leaves entries already in memory as they are.
    for (const auto& [key, time] : deliveredFile_->load()) delivered_.emplace(key, time);
  }
  rebuildSchedule();
  startRefreshTimer();
  // Notices come on the store's thread; the rebuild belongs on the main queue.
  platform::concurrency::TimerQueue* queue = &mainQueue_;
  std::weak_ptr<int> alive = alive_;
  // The handler runs on the store's thread and only posts; the posted block checks alive because
  // the scheduler may be gone by the time it runs.
  eventStore_.setChangeHandler([this, queue, alive] {
    queue->post([this, alive] {
      if (!alive.expired()) scheduleRebuildDebounced();
    });
  });
}

void CalendarScheduler::stop() {
  if (!running_) return;
  running_ = false;
  // A notice already posted then reaches scheduleRebuildDebounced, which returns on running_ being
  // false.
  eventStore_.setChangeHandler({});
  if (debounceTimer_) mainQueue_.cancel(*debounceTimer_);
  debounceTimer_.reset();
  if (refreshTimer_) mainQueue_.cancel(*refreshTimer_);
  refreshTimer_.reset();
  // delivered_ is kept, so a later start() does not write the same reminders again.
  for (const auto& [key, timer] : timers_) mainQueue_.cancel(timer);
  timers_.clear();
}

void CalendarScheduler::rebuildSchedule() {
  if (!running_) return;
  // A reminder that was waiting on a timer and is now past the grace was missed while
  // the machine slept or the clock moved; schedule() says so.
  armedBeforeRebuild_.clear();
  // Every timer is cancelled and its key remembered; only a remembered key that now turns out to
  // be missed is logged, while missed keys that never had a timer stay silent.
  for (const auto& [key, timer] : timers_) {
    mainQueue_.cancel(timer);
    armedBeforeRebuild_.insert(key);
  }
  timers_.clear();
  // Pruning first limits delivered_ to the retention window, and it rewrites the file only when
  // something was removed.
  pruneDelivered();

  const TimePoint now = mainQueue_.now();
  const auto lookback = duration_cast<TimePoint::duration>(secondsOf(kLookbackSeconds));
  const auto horizon = duration_cast<TimePoint::duration>(secondsOf(kHorizonSeconds));
  for (const platform::desktop::CalendarEvent& event : eventStore_.events(now - lookback, now + horizon)) {
    // All-day events and those lacking either date get no reminders.
    if (event.isAllDay || !event.startDate || !event.endDate) continue;
    const std::string& id = event.calendarItemIdentifier;
    const std::string summary = event.title.value_or("");
    // Start and end have separate keys and are delivered once each; the same identifier at another
    // date, as for recurring occurrences or a moved event, gives a new key.
    schedule({makeKey("start", id, *event.startDate), "start", "start", id, summary, *event.startDate}, now);
    schedule({makeKey("stop", id, *event.endDate), "stop", "end", id, summary, *event.endDate}, now);
  }
  armedBeforeRebuild_.clear();
}

std::string CalendarScheduler::makeKey(const std::string& kind, const std::string& eventID, TimePoint fireDate) {
  // Truncation toward zero makes a fire date 1.5 s before the epoch give -1, and sub-second parts
  // never split a key.
  const auto seconds = duration_cast<std::chrono::seconds>(fireDate.time_since_epoch()).count();
  return kind + ":" + eventID + ":" + std::to_string(seconds);
}

void CalendarScheduler::schedule(const NotificationPlan& plan, TimePoint now) {
  // d is the fire date minus now in seconds: with the 60 s grace, d = -60 is missed, -59.9 to 60
  // fires at once, and 60.1 is armed.
  if (delivered_.count(plan.key) != 0) return;
  const double d = duration<double>(plan.fireDate - now).count();
  if (d <= -kImmediateGraceSeconds) {  // missed
    // erase reports each key at most once per rebuild, and only keys that had a timer before it.
    if (armedBeforeRebuild_.erase(plan.key) != 0) logDropped(plan, -d);
    return;
  }
  if (std::abs(d) <= kImmediateGraceSeconds) {
    fire(plan);
    return;
  }
  // A plan already armed under the same key is replaced, so a repeated key leaves one timer.
  if (const auto previous = timers_.find(plan.key); previous != timers_.end()) mainQueue_.cancel(previous->second);
  std::weak_ptr<int> alive = alive_;
  timers_[plan.key] = mainQueue_.after(nanosecondsOf(d), [this, alive, plan] {
    if (!alive.expired()) timerFired(plan);
  });
}

// A timer counts elapsed time, not the wall clock, so it may come due well away from
// the fire date (a clock set by hand, a process held still). Late beyond the grace, the
// reminder is dropped; early, it waits again.
void CalendarScheduler::timerFired(const NotificationPlan& plan) {
  // The timer is spent, so its entry goes first; schedule() may arm a new one under the same key.
  timers_.erase(plan.key);
  if (delivered_.count(plan.key) != 0) return;
  const TimePoint now = mainQueue_.now();
  const double d = duration<double>(plan.fireDate - now).count();
  if (d <= -kImmediateGraceSeconds) {
    logDropped(plan, -d);
    return;
  }
  if (d > kImmediateGraceSeconds) {
    // Too early: schedule() arms a fresh timer for the gap measured on the current wall clock.
    schedule(plan, now);
    return;
  }
  fire(plan);
}

void CalendarScheduler::logDropped(const NotificationPlan& plan, double lateSeconds) {
  debugLog("dropped the " + plan.kind + " reminder of event \"" + plan.eventID + "\" due at " +
           JsonEmitter::formatTime(plan.fireDate) + ": " + std::to_string(std::llround(lateSeconds)) + " s late");
}

void CalendarScheduler::fire(const NotificationPlan& plan) {
  // Recording the key and cancelling a matching timer before the emit keeps a rebuild or a direct
  // second call from writing it again.
  if (delivered_.count(plan.key) != 0) return;
  // The stored time is when the reminder was written, and pruning counts retention from it.
  delivered_[plan.key] = mainQueue_.now();
  if (const auto timer = timers_.find(plan.key); timer != timers_.end()) {
    mainQueue_.cancel(timer->second);
    timers_.erase(timer);
  }
  emitter_.notification(plan.kind, plan.reason, plan.eventID, plan.summary, plan.fireDate);
  saveDelivered();
}

void CalendarScheduler::pruneDelivered() {
  const TimePoint cutoff = mainQueue_.now() - duration_cast<TimePoint::duration>(secondsOf(kDeliveredRetentionSeconds));
  // An entry exactly at the cutoff stays because the comparison is strict; the file is saved only
  // when something was erased.
  if (std::erase_if(delivered_, [&](const auto& entry) { return entry.second < cutoff; }) > 0) saveDelivered();
}

void CalendarScheduler::startRefreshTimer() {
  if (refreshTimer_) return;
  armRefreshTimer();
}

void CalendarScheduler::armRefreshTimer() {
  std::weak_ptr<int> alive = alive_;
  refreshTimer_ = mainQueue_.after(nanosecondsOf(kRefreshIntervalSeconds), [this, alive] {
    if (alive.expired() || !running_) return;
    // Re-armed before the rebuild so the 30 min cycle goes on; each firing queries the store
    // afresh.
    armRefreshTimer();
    rebuildSchedule();
  });
}

void CalendarScheduler::scheduleRebuildDebounced() {
  if (!running_) return;
  // Each notice pushes the single pending rebuild back: notices 0.5 s apart yield one rebuild 1.5
  // s after the last.
  if (debounceTimer_) mainQueue_.cancel(*debounceTimer_);
  std::weak_ptr<int> alive = alive_;
  debounceTimer_ = mainQueue_.after(nanosecondsOf(kChangeDebounceSeconds), [this, alive] {
    if (alive.expired()) return;
    // Cleared before the rebuild, so the id of the spent timer is not kept.
    debounceTimer_.reset();
    rebuildSchedule();
  });
}

void CalendarScheduler::wallClockChanged() {
  if (!running_) return;
  debugLog("the wall clock changed; planning reminders again");
  rebuildSchedule();
}

std::vector<std::string> CalendarScheduler::armedKeys() const {
  std::vector<std::string> keys;
  for (const auto& [key, timer] : timers_) keys.push_back(key);
  return keys;
}

void CalendarScheduler::saveDelivered() {
  if (deliveredFile_) deliveredFile_->save(delivered_);
}

}  // namespace QuorvalenCalendarHelper
