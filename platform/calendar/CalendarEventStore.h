#pragma once
// The calendar event store as a calendar helper sees it: an access state, a request
// for full access, the events of every calendar in a time range, and a notice when the
// calendars change. CalendarStore reads iCalendar files; tests use a fake.
//
//   platform::desktop::CalendarEventStore& store = ...;
//   if (store.authorizationStatus() == CalendarAuthorizationStatus::fullAccess)
//     for (const auto& event : store.events(from, to)) plan(event);

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::desktop {

// Numbered as the desktop front end and older callers know them.
enum class CalendarAuthorizationStatus : int {
  notDetermined = 0,
  restricted = 1,
  denied = 2,
  fullAccess = 3,
  writeOnly = 4,
};

// One event, or one occurrence of a recurring event.
struct CalendarEvent {
  // The same for every occurrence of a recurring event; may be empty.
  std::string calendarItemIdentifier;
  std::optional<std::string> title;
  std::optional<std::chrono::system_clock::time_point> startDate;
  std::optional<std::chrono::system_clock::time_point> endDate;
  bool isAllDay = false;

  bool operator==(const CalendarEvent&) const = default;
};

class CalendarEventStore {
 public:
  virtual ~CalendarEventStore() = default;

  virtual CalendarAuthorizationStatus authorizationStatus() const = 0;
  // Asks for full access to events; gives whether it was granted. May throw
  // std::runtime_error when the request itself fails.
  virtual bool requestFullAccessToEvents() = 0;
  // Every event of every calendar that overlaps [start, end), in no particular order.
  virtual std::vector<CalendarEvent> events(std::chrono::system_clock::time_point start,
                                            std::chrono::system_clock::time_point end) = 0;
  // `handler` runs on a thread of the store's own after each change to the calendars
  // (several notices may come for one change). An empty handler stops the notices;
  // once this returns, the previous handler is not running and will not run again.
  virtual void setChangeHandler(std::function<void()> handler) = 0;
};

}  // namespace platform::desktop
