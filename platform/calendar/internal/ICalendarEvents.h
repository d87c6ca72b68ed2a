#pragma once
// Events of one iCalendar text, with recurring events expanded into their occurrences.
// Private to platform/desktop: the only place that includes libical.

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "platform/calendar/CalendarEventStore.h"

namespace platform::desktop::internal {

// How much work one text may cost: recurrence expansion stops at `deadline`, and as soon
// as `*interrupted` (when given) turns true.
struct ExpansionLimits {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  const std::atomic<bool>* interrupted = nullptr;

  bool reached() const;
};

// Lines longer than this (after unfolding) are left out of a calendar text; the parser's
// cost grows faster than their length.
constexpr std::size_t kMaxICalendarLineBytes = std::size_t{256} << 10;
// Components nested deeper than this make the whole text refused.
constexpr int kMaxICalendarNesting = 64;

// Every VEVENT occurrence in `text` that overlaps [start, end). A text that is not
// iCalendar, or nests too deep, gives no events and one entry in `problems`; so does a
// recurrence rule that cannot be expanded or can never occur (the event's other
// occurrences still come back), and an over-long line (left out).
std::vector<CalendarEvent> eventsInICalendarText(const std::string& text, std::chrono::system_clock::time_point start,
                                                 std::chrono::system_clock::time_point end,
                                                 std::vector<std::string>& problems,
                                                 const ExpansionLimits& limits = {});

}  // namespace platform::desktop::internal
