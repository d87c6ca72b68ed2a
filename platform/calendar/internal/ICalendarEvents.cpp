#include "platform/calendar/internal/ICalendarEvents.h"

#include <libical/ical.h>

#include <algorithm>
#include <cctype>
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

constexpr time_t kSecondsPerDay = 86400;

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

// Calendar times run from year 0 to 9999; the clock's time points reach only about 292
// years either side of 1970. Times beyond are held at its ends.
Clock::time_point clockTime(time_t seconds) {
  constexpr time_t kLimit = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
  return Clock::from_time_t(std::clamp<time_t>(seconds, -kLimit, kLimit));
}

CalendarEvent makeEvent(icalcomponent* event, const Timing& timing, time_t occurrenceStart) {
  CalendarEvent made;
  made.calendarItemIdentifier = uidOf(event);
  made.title = summaryOf(event);
  made.startDate = clockTime(occurrenceStart);
  made.endDate = clockTime(occurrenceStart + timing.durationSeconds);
  made.isAllDay = timing.start.is_date != 0;
  return made;
}

using DateKey = std::tuple<int, int, int>;

// The values of one BY list (the list ends at ICAL_RECURRENCE_ARRAY_MAX or when full).
template <std::size_t N>
std::vector<int> byValues(const short (&list)[N]) {
  std::vector<int> values;
  for (std::size_t i = 0; i < N && list[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) values.push_back(list[i]);
  return values;
}

// An upper bound on the occurrences one period of the rule (a year, a month, ...) can
// hold: the days the BY parts can pick times the times of day.
std::int64_t mostOccurrencesPerPeriod(const icalrecurrencetype& rule, std::size_t monthCount) {
  auto countOr1 = [](std::size_t count) { return count == 0 ? std::int64_t{1} : static_cast<std::int64_t>(count); };
  const auto seconds = countOr1(byValues(rule.by_second).size());
  const auto minutes = countOr1(byValues(rule.by_minute).size());
  const auto hours = countOr1(byValues(rule.by_hour).size());
  const std::vector<int> weekdays = byValues(rule.by_day);
  // A plain weekday comes at most 5 times a month and 53 times a year; one with a
  // position ("2TU") once.
  auto weekdayDays = [&](std::int64_t plain) {
    std::int64_t days = 0;
    for (const int day : weekdays) days += icalrecurrencetype_day_position(static_cast<short>(day)) == 0 ? plain : 1;
    return days;
  };
  const auto months = static_cast<std::int64_t>(monthCount == 0 ? 12 : monthCount);
  std::int64_t days = 1;
  switch (rule.freq) {
    case ICAL_SECONDLY_RECURRENCE: return 1;
    case ICAL_MINUTELY_RECURRENCE: return seconds;
    case ICAL_HOURLY_RECURRENCE: return minutes * seconds;
    case ICAL_WEEKLY_RECURRENCE: days = weekdays.empty() ? 1 : std::min<std::int64_t>(7, weekdayDays(1)); break;
    case ICAL_MONTHLY_RECURRENCE:
      if (!byValues(rule.by_month_day).empty()) {
        days = countOr1(byValues(rule.by_month_day).size());
      } else if (!weekdays.empty()) {
        days = weekdayDays(5);
      }
      days = std::min<std::int64_t>(days, 31);
      break;
    case ICAL_YEARLY_RECURRENCE:
      if (!byValues(rule.by_year_day).empty()) {
        days = countOr1(byValues(rule.by_year_day).size());
      } else if (!byValues(rule.by_week_no).empty()) {
        days = countOr1(byValues(rule.by_week_no).size()) * 7;
      } else if (!byValues(rule.by_month_day).empty()) {
        days = countOr1(byValues(rule.by_month_day).size()) * months;
      } else if (!weekdays.empty()) {
        days = weekdayDays(monthCount == 0 ? 53 : 5 * months);
      } else if (monthCount != 0) {
        days = months;
      }
      days = std::min<std::int64_t>(days, 366);
      break;
    default: break;
  }
  return days * hours * minutes * seconds;
}

// Why a rule can produce no occurrence at all, or absent when it can. libical looks for
// the next occurrence of such a rule without end (BYSECOND=60, BYMONTH=2;BYMONTHDAY=30),
// so these rules are never handed to it.
std::optional<std::string> impossibleRule(const icalrecurrencetype& rule, bool allDay) {
  // An all-day start has no time of day to step (libical searches on and on).
  if (allDay && (rule.freq == ICAL_SECONDLY_RECURRENCE || rule.freq == ICAL_MINUTELY_RECURRENCE ||
                 rule.freq == ICAL_HOURLY_RECURRENCE || !byValues(rule.by_hour).empty() ||
                 !byValues(rule.by_minute).empty() || !byValues(rule.by_second).empty())) {
    return std::string("times of day for an all-day event");
  }
  struct Range {
    const char* name;
    std::vector<int> values;
    int low;
    int high;
    bool signedValues;  // -high..-1 count from the end
  };
  std::vector<int> months;
  for (const int encoded : byValues(rule.by_month)) {
    months.push_back(icalrecurrencetype_month_month(static_cast<short>(encoded)));
  }
  const Range ranges[] = {
      {"BYSECOND", byValues(rule.by_second), 0, 59, false},
      {"BYMINUTE", byValues(rule.by_minute), 0, 59, false},
      {"BYHOUR", byValues(rule.by_hour), 0, 23, false},
      {"BYMONTHDAY", byValues(rule.by_month_day), 1, 31, true},
      {"BYYEARDAY", byValues(rule.by_year_day), 1, 366, true},
      {"BYWEEKNO", byValues(rule.by_week_no), 1, 53, true},
      {"BYMONTH", months, 1, 12, false},
      {"BYSETPOS", byValues(rule.by_set_pos), 1, 366, true},
  };
  for (const Range& range : ranges) {
    for (const int value : range.values) {
      const int magnitude = range.signedValues && value < 0 ? -value : value;
      if (magnitude < range.low || magnitude > range.high) {
        return std::string(range.name) + "=" + std::to_string(value) + " is out of range";
      }
    }
  }
  // Month days that no listed month has (the 30th of February).
  const std::vector<int> monthDays = byValues(rule.by_month_day);
  if (!months.empty() && !monthDays.empty()) {
    static constexpr int kLongestMonth[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool possible = false;
    for (const int month : months) {
      for (const int day : monthDays) possible = possible || std::abs(day) <= kLongestMonth[month];
    }
    if (!possible) return std::string("BYMONTHDAY never falls in BYMONTH");
  }
  // A set position past the most occurrences one period can hold selects nothing, ever
  // (libical looks through centuries for it when the rule is made).
  const std::vector<int> positions = byValues(rule.by_set_pos);
  if (!positions.empty()) {
    const std::int64_t most = mostOccurrencesPerPeriod(rule, months.size());
    const bool reachable = std::any_of(positions.begin(), positions.end(), [&](int p) { return std::abs(p) <= most; });
    if (!reachable) return "BYSETPOS=" + std::to_string(positions.front()) + " is past every period's occurrences";
  }
  return std::nullopt;
}

// A rule that steps by the second, minute or hour from a start long before the window
// would spend its step budget on the past: its iterator starts a day before the window
// instead, on the start's own time of day, so every occurrence it yields is the rule's.
void skipAhead(icalrecur_iterator* iterator, const icalrecurrencetype& rule, const Timing& timing, time_t windowStart) {
  const bool subDaily = rule.freq == ICAL_SECONDLY_RECURRENCE || rule.freq == ICAL_MINUTELY_RECURRENCE ||
                        rule.freq == ICAL_HOURLY_RECURRENCE;
  if (!subDaily || rule.count != 0 || rule.interval > 1 || timing.start.is_date) return;
  const time_t days = (windowStart - timing.durationSeconds - timing.startSeconds) / kSecondsPerDay - 1;
  if (days < 2) return;
  icaltimetype start = timing.start;
  icaltime_adjust(&start, static_cast<int>(std::min<time_t>(days, INT32_MAX)), 0, 0, 0);
  icalrecur_iterator_set_start(iterator, start);
}

// Occurrence start times of a recurring event: DTSTART, RRULEs and RDATEs, less the
// EXDATEs (a date-only EXDATE takes out every occurrence on that day).
std::map<time_t, DateKey> occurrencesOf(icalcomponent* event, const std::string& uid, icalcomponent* root,
                                        const Timing& timing, time_t windowStart, time_t windowEnd,
                                        const ExpansionLimits& limits, std::vector<std::string>& problems) {
  std::map<time_t, DateKey> occurrences;
  auto add = [&](const icaltimetype& time) {
    occurrences.emplace(toSeconds(time), DateKey{time.year, time.month, time.day});
  };
  add(timing.start);

  // The rules are collected first: libical keeps one property iterator per component,
  // and any other lookup on the event inside the walk would restart it.
  std::vector<icalrecurrencetype> rules;
  for (icalproperty* rule = icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY); rule != nullptr;
       rule = icalcomponent_get_next_property(event, ICAL_RRULE_PROPERTY)) {
    rules.push_back(icalproperty_get_rrule(rule));
  }
  for (const icalrecurrencetype& rule : rules) {
    if (const auto reason = impossibleRule(rule, timing.start.is_date != 0)) {
      problems.push_back("event \"" + uid + "\" has a recurrence rule that can never occur (" + *reason +
                         "); the rule is left out");
      continue;
    }
    icalrecur_iterator* iterator = icalrecur_iterator_new(rule, timing.start);
    if (iterator == nullptr) {
      problems.push_back("event \"" + uid + "\" has a recurrence rule that cannot be expanded");
      continue;
    }
    skipAhead(iterator, rule, timing, windowStart);
    int steps = 0;
    for (icaltimetype next = icalrecur_iterator_next(iterator); !icaltime_is_null_time(next);
         next = icalrecur_iterator_next(iterator)) {
      if (++steps > kMaxRecurrenceSteps) {
        problems.push_back("event \"" + uid + "\" recurs too often; later occurrences are left out");
        break;
      }
      if (steps % 64 == 0 && limits.reached()) {
        problems.push_back("reading stopped while expanding event \"" + uid + "\"; later occurrences are left out");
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

// The VEVENTs of the root and of the calendars nested in it, in document order; a walk
// with its own stack, however deep the nesting.
std::vector<icalcomponent*> collectEvents(icalcomponent* root) {
  std::vector<icalcomponent*> events;
  if (icalcomponent_isa(root) == ICAL_VEVENT_COMPONENT) return {root};
  std::vector<icalcomponent*> calendars{root};
  while (!calendars.empty()) {
    icalcomponent* calendar = calendars.back();
    calendars.pop_back();
    const icalcomponent_kind kind = icalcomponent_isa(calendar);
    if (kind != ICAL_VCALENDAR_COMPONENT && kind != ICAL_XROOT_COMPONENT) continue;
    std::vector<icalcomponent*> nested;
    for (icalcomponent* child = icalcomponent_get_first_component(calendar, ICAL_ANY_COMPONENT); child != nullptr;
         child = icalcomponent_get_next_component(calendar, ICAL_ANY_COMPONENT)) {
      const icalcomponent_kind childKind = icalcomponent_isa(child);
      if (childKind == ICAL_VEVENT_COMPONENT) events.push_back(child);
      if (childKind == ICAL_VCALENDAR_COMPONENT) nested.push_back(child);
    }
    calendars.insert(calendars.end(), nested.rbegin(), nested.rend());
  }
  return events;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// The text as the parser may see it: lines (unfolded) longer than kMaxICalendarLineBytes
// left out, and nothing when components nest deeper than kMaxICalendarNesting (the
// parser and the component tree recurse once per level). Linear in the text's length.
std::optional<std::string> screened(const std::string& text, std::vector<std::string>& problems) {
  std::string kept;
  bool dropping = false;  // some line was left out: `kept` holds the text so far
  std::size_t dropped = 0;
  int depth = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    // One logical line: a physical line and the lines folded onto it (starting with a
    // space or a tab).
    const std::size_t begin = at;
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) {
      const std::size_t next = text.find('\n', end);
      end = next == std::string::npos ? text.size() : next + 1;
    }
    at = end;
    const std::string_view line(text.data() + begin, end - begin);
    if (startsWithNoCase(line, "BEGIN:")) {
      if (++depth > kMaxICalendarNesting) {
        problems.push_back("components are nested more than " + std::to_string(kMaxICalendarNesting) + " deep");
        return std::nullopt;
      }
    } else if (startsWithNoCase(line, "END:")) {
      depth = std::max(0, depth - 1);
    }
    if (line.size() > kMaxICalendarLineBytes) {
      if (!dropping) kept.assign(text, 0, begin);
      dropping = true;
      ++dropped;
    } else if (dropping) {
      kept.append(line);
    }
  }
  if (!dropping) return text;
  problems.push_back(std::to_string(dropped) + " line(s) longer than " + std::to_string(kMaxICalendarLineBytes) +
                     " bytes left out");
  return kept;
}

}  // namespace

bool ExpansionLimits::reached() const {
  return (interrupted != nullptr && interrupted->load(std::memory_order_relaxed)) ||
         std::chrono::steady_clock::now() >= deadline;
}

std::vector<CalendarEvent> eventsInICalendarText(const std::string& text, Clock::time_point start,
                                                 Clock::time_point end, std::vector<std::string>& problems,
                                                 const ExpansionLimits& limits) {
  const std::optional<std::string> parsable = screened(text, problems);
  if (!parsable) return {};
  std::unique_ptr<icalcomponent, ComponentDeleter> root(icalparser_parse_string(parsable->c_str()));
  const icalcomponent_kind kind = root ? icalcomponent_isa(root.get()) : ICAL_NO_COMPONENT;
  if (kind != ICAL_VCALENDAR_COMPONENT && kind != ICAL_XROOT_COMPONENT && kind != ICAL_VEVENT_COMPONENT) {
    problems.push_back("not an iCalendar file");
    return {};
  }
  const time_t windowStart = Clock::to_time_t(start);
  const time_t windowEnd = Clock::to_time_t(end);

  const std::vector<icalcomponent*> components = collectEvents(root.get());

  // Occurrences that an event of their own replaces (RECURRENCE-ID), by identifier.
  std::set<std::pair<std::string, time_t>> replaced;
  for (icalcomponent* event : components) {
    if (const auto recurrenceId = recurrenceIdOf(event, root.get())) replaced.emplace(uidOf(event), *recurrenceId);
  }

  std::vector<CalendarEvent> found;
  for (icalcomponent* event : components) {
    if (limits.interrupted != nullptr && limits.interrupted->load(std::memory_order_relaxed)) break;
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
    for (const auto& [occurrence, day] :
         occurrencesOf(event, uid, root.get(), *timing, windowStart, windowEnd, limits, problems)) {
      if (replaced.count({uid, occurrence}) != 0) continue;
      if (overlaps(occurrence, occurrence + timing->durationSeconds, windowStart, windowEnd)) {
        found.push_back(makeEvent(event, *timing, occurrence));
      }
    }
  }
  return found;
}

}  // namespace platform::desktop::internal
