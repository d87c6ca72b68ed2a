#pragma once
// Plans two reminders for every timed calendar event from one hour back to 48 hours
// ahead, one at its start and one at its end, and writes a `notification` event when
// each falls due; each reminder is written at most once. The plan is rebuilt every 30
// minutes, 1.5 s after the calendars change, and whenever the wall clock jumps.
//
//   CalendarScheduler scheduler(store, emitter, mainQueue, DeliveredReminders::atDefaultPath());
//   mainQueue.sync([&] { scheduler.start(); });   // writes what is due within 60 s now
//   ...
//   mainQueue.sync([&] { scheduler.stop(); });
//
// Everything but the constructor runs on the main queue, and the scheduler is
// destroyed there too.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop-helpers/calendar/DeliveredReminders.h"
#include "desktop-helpers/calendar/JsonEmitter.h"
#include "platform/calendar/CalendarEventStore.h"
#include "platform/concurrency/TimerQueue.h"

namespace QuorvalenCalendarHelper {

// One reminder: the start ("start"/"start") or the end ("stop"/"end") of one event.
struct NotificationPlan {
  std::string key;
  std::string kind;
  std::string reason;
  std::string eventID;
  std::string summary;
  std::chrono::system_clock::time_point fireDate;

  bool operator==(const NotificationPlan&) const = default;
};

class CalendarScheduler {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  static constexpr double kHorizonSeconds = 172800.0;             // look-ahead, 48 h
  static constexpr double kLookbackSeconds = 3600.0;              // look-back, 1 h
  static constexpr double kImmediateGraceSeconds = 60.0;          // how early or late a reminder may be written
  static constexpr double kDeliveredRetentionSeconds = 604800.0;  // delivered keys are kept 7 days
  static constexpr double kRefreshIntervalSeconds = 1800.0;       // 30 min
  static constexpr double kChangeDebounceSeconds = 1.5;

  // With `deliveredFile`, reminders written by an earlier run are not written again.
  CalendarScheduler(platform::desktop::CalendarEventStore& eventStore, JsonEmitter& emitter,
                    platform::concurrency::TimerQueue& mainQueue,
                    std::optional<DeliveredReminders> deliveredFile = std::nullopt);
  ~CalendarScheduler();
  CalendarScheduler(const CalendarScheduler&) = delete;
  CalendarScheduler& operator=(const CalendarScheduler&) = delete;

  // First rebuild (reminders due within 60 s are written here), then the refresh
  // timer and the change notices.
  void start();
  // No timer, pending rebuild or change notice remains; delivered keys stay.
  void stop();

  void rebuildSchedule();
  void startRefreshTimer();
  void scheduleRebuildDebounced();
  void pruneDelivered();
  void schedule(const NotificationPlan& plan, TimePoint now);
  void fire(const NotificationPlan& plan);
  // The wall clock was set, or the machine resumed: plan again against the new time.
  void wallClockChanged();

  // kind ":" eventID ":" the fire date in whole seconds since 1970 (toward zero).
  static std::string makeKey(const std::string& kind, const std::string& eventID, TimePoint fireDate);

  const std::map<std::string, TimePoint>& delivered() const { return delivered_; }
  // Keys of the reminders waiting on a timer, in key order.
  std::vector<std::string> armedKeys() const;

 private:
  void armRefreshTimer();
  void timerFired(const NotificationPlan& plan);
  void logDropped(const NotificationPlan& plan, double lateSeconds);
  void saveDelivered();

  platform::desktop::CalendarEventStore& eventStore_;
  JsonEmitter& emitter_;
  platform::concurrency::TimerQueue& mainQueue_;
  std::optional<DeliveredReminders> deliveredFile_;
  bool running_ = false;
  std::optional<platform::concurrency::TimerQueue::TimerId> debounceTimer_;
  std::optional<platform::concurrency::TimerQueue::TimerId> refreshTimer_;
  std::map<std::string, platform::concurrency::TimerQueue::TimerId> timers_;
  std::map<std::string, TimePoint> delivered_;
  std::set<std::string> armedBeforeRebuild_;  // filled only while a rebuild runs
  // Work left on the queue checks this before touching the scheduler.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace QuorvalenCalendarHelper
