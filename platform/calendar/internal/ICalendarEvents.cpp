#include "platform/calendar/internal/ICalendarEvents.h"

#include <libical/ical.h>

#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>

namespace platform::desktop::internal {
namespace {

using Clock = std::chrono::system_clock;

// A rule that yields occurrences every minute for years would keep a rebuild busy for
// seconds; past this many steps the rest of the rule is dropped with a problem noted.
constexpr int kMaxRecurrenceSteps = 200'000;

struct ComponentDeleter {
  void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};

// Floating times and dates (no zone) are the user's local time.
time_t localSeconds(const icaltimetype& time) {
  std::tm broken{};
  broken.tm_year = time.year - 1900;
  broken.tm_mon = time.month - 1;
  broken.tm_mday = time.day;
  if (!time.is_date) {
    broken.tm_hour = time.hour;
    broken.tm_min = time.minute;
    broken.tm_sec = time.second;
  }
  broken.tm_isdst = -1;
  return std::mktime(&broken);
}

time_t toSeconds(const icaltimetype& time) {
  if (time.is_date) return localSeconds(time);
  if (icaltime_is_utc(time)) return icaltime_as_timet_with_zone(time, icaltimezone_get_utc_timezone());
  if (time.zone != nullptr) return icaltime_as_timet_with_zone(time, time.zone);
  return localSeconds(time);
}

// The zone a date-time property names with TZID: the calendar's own VTIMEZONE, else
// the system's zone of that name. Null for UTC, floating or unknown zones.
const icaltimezone* zoneOf(icalproperty* property, icalcomponent* root) {
  icalparameter* parameter = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER);
  if (parameter == nullptr) return nullptr;
  const char* tzid = icalparameter_get_tzid(parameter);
  if (tzid == nullptr) return nullptr;
  if (icaltimezone* zone = icalcomponent_get_timezone(root, tzid)) return zone;
  if (icaltimezone* zone = icaltimezone_get_builtin_timezone_from_tzid(tzid)) return zone;
  return icaltimezone_get_builtin_timezone(tzid);
}

icaltimetype withZone(icaltimetype time, const icaltimezone* zone) {
  if (zone != nullptr && !time.is_date && !icaltime_is_utc(time)) time.zone = zone;
  return time;
}

std::string uidOf(icalcomponent* event) {
  const char* uid = icalcomponent_get_uid(event);
  return uid == nullptr ? std::string() : std::string(uid);
}

std::optional<std::string> summaryOf(icalcomponent* event) {
  const char* summary = icalcomponent_get_summary(event);
  if (summary == nullptr) return std::nullopt;
  return std::string(summary);
}

std::optional<time_t> recurrenceIdOf(icalcomponent* event, icalcomponent* root) {
  icalproperty* property = icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY);
  if (property == nullptr) return std::nullopt;
  const icaltimetype time = withZone(icalproperty_get_recurrenceid(property), zoneOf(property, root));
  if (icaltime_is_null_time(time)) return std::nullopt;
  return toSeconds(time);
}

struct Timing {
  icaltimetype start;
  time_t startSeconds = 0;
  time_t durationSeconds = 0;
};

std::optional<Timing> timingOf(icalcomponent* event) {
  const icaltimetype start = icalcomponent_get_dtstart(event);
  if (icaltime_is_null_time(start) || !icaltime_is_valid_time(start)) return std::nullopt;
  Timing timing{start, toSeconds(start), 0};
  time_t endSeconds = timing.startSeconds;
  if (icalcomponent_get_first_property(event, ICAL_DTEND_PROPERTY) != nullptr) {
    const icaltimetype end = icalcomponent_get_dtend(event);
    if (!icaltime_is_null_time(end)) endSeconds = toSeconds(end);
  } else if (icalcomponent_get_first_property(event, ICAL_DURATION_PROPERTY) != nullptr) {
    endSeconds = timing.startSeconds + icaldurationtype_as_int(icalcomponent_get_duration(event));
  } else if (start.is_date) {
    // A date without an end lasts that one day.
    icaltimetype nextDay = start;
    icaltime_adjust(&nextDay, 1, 0, 0, 0);
    endSeconds = localSeconds(nextDay);
  }
  timing.durationSeconds = endSeconds > timing.startSeconds ? endSeconds - timing.startSeconds : 0;
  return timing;
}

bool overlaps(time_t start, time_t end, time_t windowStart, time_t windowEnd) {
  if (start >= windowEnd) return false;
  // An event without length counts when it sits inside the window.
  return end > windowStart || (end == start && start >= windowStart);
}

CalendarEvent makeEvent(icalcomponent* event, const Timing& timing, time_t occurrenceStart) {
  CalendarEvent made;
  made.calendarItemIdentifier = uidOf(event);
  made.title = summaryOf(event);
  made.startDate = Clock::from_time_t(occurrenceStart);
  made.endDate = Clock::from_time_t(occurrenceStart + timing.durationSeconds);
  made.isAllDay = timing.start.is_date != 0;
  return made;
}

using DateKey = std::tuple<int, int, int>;

// Occurrence start times of a recurring event: DTSTART, RRULEs and RDATEs, less the
// EXDATEs (a date-only EXDATE takes out every occurrence on that day).
std::map<time_t, DateKey> occurrencesOf(icalcomponent* event, icalcomponent* root, const Timing& timing,
                                        time_t windowEnd, std::vector<std::string>& problems) {
  std::map<time_t, DateKey> occurrences;
  auto add = [&](const icaltimetype& time) {
    occurrences.emplace(toSeconds(time), DateKey{time.year, time.month, time.day});
  };
  add(timing.start);

  for (icalproperty* rule = icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY); rule != nullptr;
       rule = icalcomponent_get_next_property(event, ICAL_RRULE_PROPERTY)) {
    icalrecur_iterator* iterator = icalrecur_iterator_new(icalproperty_get_rrule(rule), timing.start);
    if (iterator == nullptr) {
      problems.push_back("event \"" + uidOf(event) + "\" has a recurrence rule that cannot be expanded");
      continue;
    }
    int steps = 0;
    for (icaltimetype next = icalrecur_iterator_next(iterator); !icaltime_is_null_time(next);
         next = icalrecur_iterator_next(iterator)) {
      if (++steps > kMaxRecurrenceSteps) {
        problems.push_back("event \"" + uidOf(event) + "\" recurs too often; later occurrences are left out");
        break;
      }
      if (toSeconds(next) >= windowEnd) break;
      add(next);
    }
    icalrecur_iterator_free(iterator);
  }

  for (icalproperty* rdate = icalcomponent_get_first_property(event, ICAL_RDATE_PROPERTY); rdate != nullptr;
       rdate = icalcomponent_get_next_property(event, ICAL_RDATE_PROPERTY)) {
    const icaldatetimeperiodtype value = icalproperty_get_rdate(rdate);
    const icaltimetype time = icaltime_is_null_time(value.time) ? value.period.start : value.time;
    if (!icaltime_is_null_time(time)) add(withZone(time, zoneOf(rdate, root)));
  }

  std::set<DateKey> excludedDays;
  for (icalproperty* exdate = icalcomponent_get_first_property(event, ICAL_EXDATE_PROPERTY); exdate != nullptr;
       exdate = icalcomponent_get_next_property(event, ICAL_EXDATE_PROPERTY)) {
    const icaltimetype time = withZone(icalproperty_get_exdate(exdate), zoneOf(exdate, root));
    if (icaltime_is_null_time(time)) continue;
    if (time.is_date && !timing.start.is_date) {
      excludedDays.insert(DateKey{time.year, time.month, time.day});
    } else {
      occurrences.erase(toSeconds(time));
    }
  }
  if (!excludedDays.empty()) {
    std::erase_if(occurrences, [&](const auto& entry) { return excludedDays.count(entry.second) != 0; });
  }
  return occurrences;
}

bool recurs(icalcomponent* event) {
  return icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY) != nullptr ||
         icalcomponent_get_first_property(event, ICAL_RDATE_PROPERTY) != nullptr;
}

void collectEvents(icalcomponent* component, std::vector<icalcomponent*>& events) {
  const icalcomponent_kind kind = icalcomponent_isa(component);
  if (kind == ICAL_VEVENT_COMPONENT) {
    events.push_back(component);
    return;
  }
  if (kind != ICAL_VCALENDAR_COMPONENT && kind != ICAL_XROOT_COMPONENT) return;
  for (icalcomponent* child = icalcomponent_get_first_component(component, ICAL_ANY_COMPONENT); child != nullptr;
       child = icalcomponent_get_next_component(component, ICAL_ANY_COMPONENT)) {
    const icalcomponent_kind childKind = icalcomponent_isa(child);
    if (childKind == ICAL_VEVENT_COMPONENT || childKind == ICAL_VCALENDAR_COMPONENT) collectEvents(child, events);
  }
}

}  // namespace

std::vector<CalendarEvent> eventsInICalendarText(const std::string& text, Clock::time_point start,
                                                 Clock::time_point end, std::vector<std::string>& problems) {
  std::unique_ptr<icalcomponent, ComponentDeleter> root(icalparser_parse_string(text.c_str()));
  const icalcomponent_kind kind = root ? icalcomponent_isa(root.get()) : ICAL_NO_COMPONENT;
  if (kind != ICAL_VCALENDAR_COMPONENT && kind != ICAL_XROOT_COMPONENT && kind != ICAL_VEVENT_COMPONENT) {
    problems.push_back("not an iCalendar file");
    return {};
  }
  const time_t windowStart = Clock::to_time_t(start);
  const time_t windowEnd = Clock::to_time_t(end);

  std::vector<icalcomponent*> components;
  collectEvents(root.get(), components);

  // Occurrences that an event of their own replaces (RECURRENCE-ID), by identifier.
  std::set<std::pair<std::string, time_t>> replaced;
  for (icalcomponent* event : components) {
    if (const auto recurrenceId = recurrenceIdOf(event, root.get())) replaced.emplace(uidOf(event), *recurrenceId);
  }

  std::vector<CalendarEvent> found;
  for (icalcomponent* event : components) {
    const std::optional<Timing> timing = timingOf(event);
    if (!timing) continue;  // no usable start: nothing to place in time
    const bool isOverride = recurrenceIdOf(event, root.get()).has_value();
    if (isOverride || !recurs(event)) {
      if (overlaps(timing->startSeconds, timing->startSeconds + timing->durationSeconds, windowStart, windowEnd)) {
        found.push_back(makeEvent(event, *timing, timing->startSeconds));
      }
      continue;
    }
    const std::string uid = uidOf(event);
    for (const auto& [occurrence, day] : occurrencesOf(event, root.get(), *timing, windowEnd, problems)) {
      if (replaced.count({uid, occurrence}) != 0) continue;
      if (overlaps(occurrence, occurrence + timing->durationSeconds, windowStart, windowEnd)) {
        found.push_back(makeEvent(event, *timing, occurrence));
      }
    }
  }
  return found;
}

}  // namespace platform::desktop::internal
