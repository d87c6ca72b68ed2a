#pragma once
// Events of one iCalendar text, with recurring events expanded into their occurrences.
// Private to platform/desktop: the only place that includes libical.

#include <chrono>
#include <string>
#include <vector>

#include "platform/calendar/CalendarEventStore.h"

namespace platform::desktop::internal {

// Every VEVENT occurrence in `text` that overlaps [start, end). A text that is not
// iCalendar gives no events and one entry in `problems`; so does a recurrence rule
// that cannot be expanded (its other occurrences still come back).
std::vector<CalendarEvent> eventsInICalendarText(const std::string& text, std::chrono::system_clock::time_point start,
                                                 std::chrono::system_clock::time_point end,
                                                 std::vector<std::string>& problems);

}  // namespace platform::desktop::internal
