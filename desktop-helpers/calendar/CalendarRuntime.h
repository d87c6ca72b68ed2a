#pragma once
// The program around the scheduler: obtains calendar access, starts the scheduler on
// the main queue and writes `ready`; stops it on SIGINT or SIGTERM.
//
//   CalendarRuntime runtime(store, mainQueue, emitter, DeliveredReminders::atDefaultPath());
//   runtime.start();   // throws HelperError when access cannot be had
//   ...
//   runtime.stop();
//
// Calendars are read from the folder named by QUORVALEN_CALENDAR_DIR, else from the
// calendar application's local calendars (see CalendarStore).

#include <filesystem>
#include <memory>
#include <optional>

#include "desktop-helpers/calendar/CalendarScheduler.h"
#include "desktop-helpers/calendar/DeliveredReminders.h"
#include "desktop-helpers/calendar/HelperError.h"
#include "desktop-helpers/calendar/JsonEmitter.h"
#include "platform/calendar/CalendarEventStore.h"
#include "platform/concurrency/TimerQueue.h"

namespace QuorvalenCalendarHelper {

// The environment variable that names another folder of iCalendar files.
inline constexpr const char* kCalendarFolderVariable = "QUORVALEN_CALENDAR_DIR";

class CalendarRuntime {
 public:
  CalendarRuntime(platform::desktop::CalendarEventStore& eventStore, platform::concurrency::TimerQueue& mainQueue,
                  JsonEmitter& emitter, std::optional<DeliveredReminders> deliveredFile = std::nullopt);
  ~CalendarRuntime();
  CalendarRuntime(const CalendarRuntime&) = delete;
  CalendarRuntime& operator=(const CalendarRuntime&) = delete;

  // $QUORVALEN_CALENDAR_DIR when set and not empty, else CalendarStore::defaultFolder().
  static std::filesystem::path calendarFolder();

  // Access, then the scheduler's first plan and `ready`, on the main queue. Throws
  // HelperError, or what the access request throws. Not to be called on the queue.
  void start();
  // True for full access; false when access is refused. Throws HelperError for add-only
  // access and an unanswered request.
  bool requestCalendarAccess();
  // Stops the scheduler; a start still under way does not start it afterwards.
  void stop();
  // Hands a wall-clock change to the scheduler; runs on the main queue.
  void wallClockChanged();

 private:
  platform::desktop::CalendarEventStore& eventStore_;
  platform::concurrency::TimerQueue& mainQueue_;
  JsonEmitter& emitter_;
  std::optional<DeliveredReminders> deliveredFile_;
  // Touched only on the main queue.
  std::unique_ptr<CalendarScheduler> scheduler_;
  bool stopped_ = false;
};

}  // namespace QuorvalenCalendarHelper
