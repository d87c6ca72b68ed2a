/*
 * Tests for the calendar store, each built on files written into a fresh temporary folder: the
 * helpers write iCalendar text with CRLF line endings, a store is made over the folder, and its
 * events, warnings, access state or change notices are compared with what the files hold. Warnings
 * are gathered by passing a handler that appends each line to a vector. Some tests change TZ or
 * XDG_DATA_HOME for the process and put them back afterwards, so tests that read local time rely
 * on that restoring. Events are requested for 48 hours from kDay unless a test needs a wider
 * range.
 */
#include "platform/calendar/CalendarStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/calendar/internal/ICalendarEvents.h"
#include "testing/TempDir.h"

namespace platform::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// 2026-12-12T00:00:00Z
const Clock::time_point kDay = Clock::from_time_t(1797033600);

// Wraps the body in a VCALENDAR with the required VERSION and PRODID lines; an empty body gives a
// valid calendar with no events, used where a file must exist but hold nothing.
std::string calendar(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + body + "END:VCALENDAR\r\n";
}

// The given lines are pasted in unchanged, so each must already end in CRLF.
std::string event(const std::string& lines) { return "BEGIN:VEVENT\r\n" + lines + "END:VEVENT\r\n"; }

// Makes the parent folders first, so nested calendar paths can be written in one call; binary mode
// keeps the CRLF endings byte for byte.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Replaces a file the way desktop programs save: a new file renamed over the old one.
void replaceFile(const fs::path& path, const std::string& text) {
  // The temporary sits beside the target, so the rename stays within one folder and replaces the
  // old file in one step; a watcher sees a rename rather than a write to the watched file.
  const fs::path temporary = path.string() + ".new";
  writeFile(temporary, text);
  fs::rename(temporary, path);
}

// From 12 Dec 00:00Z up to 14 Dec 00:00Z.
std::vector<CalendarEvent> eventsOfDay(CalendarStore& store) { return store.events(kDay, kDay + hours(48)); }

// Sets TZ for one scope and restores it; tzset is called both times so that mktime uses the
// current zone.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // saved_ stays empty when TZ is unset, and the destructor takes empty to mean unset.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (saved_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", saved_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string saved_;
};

// Checks the errno-to-state table directly, then real folders: missing, a plain file, an empty
// folder and unreadable ones.
TEST(CalendarStore, accessStateFollowsTheFolder) {
  struct Case {
    int error;
    CalendarAuthorizationStatus status;
  };
  const Case cases[] = {
      {0, CalendarAuthorizationStatus::fullAccess},          {ENOENT, CalendarAuthorizationStatus::notDetermined},
      {ENOTDIR, CalendarAuthorizationStatus::notDetermined}, {EACCES, CalendarAuthorizationStatus::denied},
      {EPERM, CalendarAuthorizationStatus::denied},          {EIO, CalendarAuthorizationStatus::denied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(CalendarStore::statusForError(c.error), c.status);
  }

  voxl::testing::TempDir dir;
  CalendarStore missing(dir.path() / "nowhere");
  EXPECT_EQ(missing.authorizationStatus(), CalendarAuthorizationStatus::notDetermined);
  // Requesting access only reports the state, so anything other than full access gives false.
  EXPECT_FALSE(missing.requestFullAccessToEvents());
  EXPECT_TRUE(missing.events(kDay, kDay + hours(1)).empty());

  writeFile(dir.path() / "plain-file", "x");
  // A regular file in place of the folder gets the same state as a missing folder, matching the
  // ENOTDIR row above.
  EXPECT_EQ(CalendarStore(dir.path() / "plain-file").authorizationStatus(), CalendarAuthorizationStatus::notDetermined);

  CalendarStore empty(dir.path());
  EXPECT_EQ(empty.authorizationStatus(), CalendarAuthorizationStatus::fullAccess);
  EXPECT_TRUE(empty.requestFullAccessToEvents());

  if (geteuid() != 0) {  // permissions do not bind the superuser
    const fs::path locked = dir.path() / "locked";
    fs::create_directories(locked);
    ::chmod(locked.c_str(), 0);
    EXPECT_EQ(CalendarStore(locked).authorizationStatus(), CalendarAuthorizationStatus::denied);
    ::chmod(locked.c_str(), 0700);
    // With the folder readable again, a calendar file of mode 0 one level down still makes the
    // store denied, so the state also depends on the calendars inside.
    writeFile(locked / "system" / "calendar.ics", calendar(""));
    ::chmod((locked / "system" / "calendar.ics").c_str(), 0);
    EXPECT_EQ(CalendarStore(locked).authorizationStatus(), CalendarAuthorizationStatus::denied);
  }
}

// XDG_DATA_HOME is saved first so the process environment is as before when the test ends.
TEST(CalendarStore, defaultFolderIsTheCalendarApplicationsLocalCalendars) {
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(CalendarStore::defaultFolder(), fs::path("/data/home/evolution/calendar"));
  // A relative value is not used; the folder falls back to HOME/.local/share, so this line needs
  // HOME to be set.
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  EXPECT_EQ(CalendarStore::defaultFolder(), fs::path(std::getenv("HOME")) / ".local/share/evolution/calendar");
  if (old) {
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
}

// Only names ending in ".ics" count, and only in the folder and one level below: notes.txt,
// calendar.ics~ and a/attachments/deep.ics, two levels down, are all left out.
TEST(CalendarStore, readsCalendarFilesOfTheFolderAndItsSubfolders) {
  voxl::testing::TempDir dir;
  auto one = [](const std::string& uid) {
    return calendar(event("UID:" + uid + "\r\nDTSTART:20261212T100000Z\r\nDTEND:20261212T110000Z\r\n"));
  };
  writeFile(dir.path() / "system" / "calendar.ics", one("system"));
  writeFile(dir.path() / "work.ics", one("top"));
  writeFile(dir.path() / "notes.txt", one("not-a-calendar-name"));
  writeFile(dir.path() / "system" / "calendar.ics~", one("backup"));
  writeFile(dir.path() / "a" / "attachments" / "deep.ics", one("too-deep"));
  CalendarStore store(dir.path());

  // Name order puts "system/calendar.ics" before "work.ics".
  EXPECT_EQ(store.calendarFiles(),
            (std::vector<fs::path>{dir.path() / "system" / "calendar.ics", dir.path() / "work.ics"}));
  std::vector<std::string> ids;
  for (const CalendarEvent& e : eventsOfDay(store)) ids.push_back(e.calendarItemIdentifier);
  // Sorted because the order of events across files is not part of what is checked.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"system", "top"}));
}

TEST(CalendarStore, readsEachKindOfEventTime) {
  ScopedTimeZone zone("America/New_York");  // floating times and dates are local
  voxl::testing::TempDir dir;
  writeFile(dir.path() / "c.ics",
            calendar(event("UID:utc\r\nSUMMARY:Stand-up\r\nDTSTART:20261212T090000Z\r\nDTEND:20261212T091500Z\r\n") +
                     event("UID:zoned\r\nDTSTART;TZID=Europe/Berlin:20261212T100000\r\n"
                           "DTEND;TZID=Europe/Berlin:20261212T103000\r\n") +
                     event("UID:floating\r\nDTSTART:20261212T080000\r\nDURATION:PT45M\r\n") +
                     event("UID:instant\r\nDTSTART:20261212T120000Z\r\n") +
                     event("UID:all-day\r\nDTSTART;VALUE=DATE:20261212\r\nDTEND;VALUE=DATE:20261213\r\n") +
                     event("SUMMARY:No identifier\r\nDTSTART:20261212T130000Z\r\nDTEND:20261212T140000Z\r\n") +
                     event("UID:no-start\r\nSUMMARY:Broken\r\n")));
  CalendarStore store(dir.path());
  std::map<std::string, CalendarEvent> byId;
  for (const CalendarEvent& e : eventsOfDay(store)) byId[e.calendarItemIdentifier] = e;

  struct Case {
    std::string id;
    std::optional<std::string> title;
    Clock::time_point start;
    Clock::time_point end;
    bool allDay;
  };
  // Worked numbers: 10:00 Berlin in December is 09:00Z; floating 08:00 in New York (UTC-5 in
  // December) is 13:00Z; the all-day event runs from local midnight, 05:00Z, to the next midnight,
  // 29 hours after kDay; "instant" has no end, so its end equals its start; the event without UID
  // is keyed by the empty string.
  const Case cases[] = {
      {"utc", "Stand-up", kDay + hours(9), kDay + hours(9) + minutes(15), false},
      {"zoned", std::nullopt, kDay + hours(9), kDay + hours(9) + minutes(30), false},
      {"floating", std::nullopt, kDay + hours(13), kDay + hours(13) + minutes(45), false},
      {"instant", std::nullopt, kDay + hours(12), kDay + hours(12), false},
      {"all-day", std::nullopt, kDay + hours(5), kDay + hours(29), true},
      {"", "No identifier", kDay + hours(13), kDay + hours(14), false},
  };
  EXPECT_EQ(byId.size(), std::size(cases));  // the event without a start is left out
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // ASSERT rather than EXPECT, so a missing id ends the case before operator[] on the next line
    // could insert a default event.
    ASSERT_EQ(byId.count(c.id), 1u);
    const CalendarEvent& e = byId[c.id];
    EXPECT_EQ(e.title, c.title);
    EXPECT_EQ(e.startDate, c.start);
    EXPECT_EQ(e.endDate, c.end);
    EXPECT_EQ(e.isAllDay, c.allDay);
  }
}

TEST(CalendarStore, expandsRecurringEventsWithExceptionsAndMovedOccurrences) {
  voxl::testing::TempDir dir;
  // Daily at 10:00 Berlin (09:00Z) from 11 Dec: the 12th moved to 15:00Z, the 13th
  // cancelled, the 14th as planned, the 11th and 15th outside the range; "extra"
  // repeats once by RDATE.
  writeFile(dir.path() / "c.ics",
            calendar(event("UID:daily\r\nSUMMARY:Daily\r\nDTSTART;TZID=Europe/Berlin:20261211T100000\r\n"
                           "DTEND;TZID=Europe/Berlin:20261211T101500\r\nRRULE:FREQ=DAILY;COUNT=10\r\n"
                           "EXDATE;TZID=Europe/Berlin:20261213T100000\r\n") +
                     event("UID:daily\r\nSUMMARY:Daily (moved)\r\nRECURRENCE-ID;TZID=Europe/Berlin:20261212T100000\r\n"
                           "DTSTART:20261212T150000Z\r\nDTEND:20261212T153000Z\r\n") +
                     event("UID:extra\r\nDTSTART:20261212T070000Z\r\nDTEND:20261212T073000Z\r\n"
                           "RDATE:20261213T070000Z\r\n")));
  CalendarStore store(dir.path());
  using Entry = std::pair<Clock::time_point, std::string>;
  std::vector<Entry> found;
  // A 72-hour range covers 12, 13 and 14 Dec, so the series' 11th and 15th fall outside.
  for (const CalendarEvent& e : store.events(kDay, kDay + hours(72))) {
    found.emplace_back(*e.startDate, e.calendarItemIdentifier + " " + e.title.value_or("-"));
    const bool series = e.title == std::optional<std::string>("Daily");
    // The moved occurrence keeps its own 30-minute length and "extra" lasts 30 minutes; only the
    // unchanged series occurrences last 15.
    EXPECT_EQ(*e.endDate - *e.startDate, series ? minutes(15) : minutes(30)) << e.title.value_or("-");
  }
  // Pairs sort by time first, giving one fixed order to compare against.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<Entry>{
                       {kDay + hours(7), "extra -"},
                       {kDay + hours(15), "daily Daily (moved)"},
                       {kDay + hours(24 + 7), "extra -"},
                       {kDay + hours(48 + 9), "daily Daily"},
                   }));
}

// An event from the year 1013 to today: its start is before anything the clock can hold.
TEST(CalendarStore, timesBeyondTheClocksRangeAreHeldAtItsEnds) {
  voxl::testing::TempDir dir;
  writeFile(dir.path() / "c.ics", calendar(event("UID:old\r\nDTSTART:10130605T100000Z\r\nDTEND:20261212T101500Z\r\n")));
  CalendarStore store(dir.path());
  const std::vector<CalendarEvent> events = eventsOfDay(store);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_LT(*events[0].startDate, Clock::from_time_t(-9'000'000'000));  // before 1685
  // The end lies within the clock's range and is kept exactly.
  EXPECT_EQ(*events[0].endDate, kDay + hours(10) + minutes(15));
}

// Boundaries: "ended-before" ends exactly at the range start and is left out, "running" crosses it
// and is kept, "last-inside" starts one second before the range end and is kept, "at-the-end"
// starts exactly at the end and is left out.
TEST(CalendarStore, givesEventsThatOverlapTheRange) {
  voxl::testing::TempDir dir;
  writeFile(dir.path() / "c.ics",
            calendar(event("UID:ended-before\r\nDTSTART:20261211T220000Z\r\nDTEND:20261212T000000Z\r\n") +
                     event("UID:running\r\nDTSTART:20261211T230000Z\r\nDTEND:20261212T003000Z\r\n") +
                     event("UID:last-inside\r\nDTSTART:20261213T235959Z\r\nDTEND:20261214T010000Z\r\n") +
                     event("UID:at-the-end\r\nDTSTART:20261214T000000Z\r\nDTEND:20261214T010000Z\r\n")));
  CalendarStore store(dir.path());
  std::vector<std::string> ids;
  for (const CalendarEvent& e : eventsOfDay(store)) ids.push_back(e.calendarItemIdentifier);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"last-inside", "running"}));
}

TEST(CalendarStore, damagedCalendarIsSkippedWithAWarning) {
  voxl::testing::TempDir dir;
  writeFile(dir.path() / "broken" / "calendar.ics", "this is not a calendar\n");
  writeFile(dir.path() / "good" / "calendar.ics",
            calendar(event("UID:ok\r\nDTSTART:20261212T100000Z\r\nDTEND:20261212T110000Z\r\n")));
  std::vector<std::string> warnings;
  CalendarStore store(dir.path(), [&](const std::string& line) { warnings.push_back(line); });
  const std::vector<CalendarEvent> events = eventsOfDay(store);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].calendarItemIdentifier, "ok");
  ASSERT_EQ(warnings.size(), 1u);
  // Problems found inside a file are reported as "calendar <path>: <problem>".
  EXPECT_EQ(warnings[0], "calendar " + (dir.path() / "broken" / "calendar.ics").string() + ": not an iCalendar file");
}

// The identifier comes before the rule, as calendar programs write it; reading the
// identifier inside the walk over the rules used to restart the walk forever.
TEST(CalendarStore, rulesWithTooManyStepsAreCutOrStartAtTheRange) {
  struct Case {
    const char* lines;
    std::size_t events;
    const char* warning;  // after "calendar <file>: ", or "" for none
  };
  const Case cases[] = {
      // Hourly since 2000: the walk starts near the range and finds all 48.
      {"DTSTART:20000101T093000Z\r\nDTEND:20000101T094500Z\r\nRRULE:FREQ=HOURLY\r\n", 48, ""},
      // A set position within reach: the fourth Friday or Saturday of December, the 12th.
      {"DTSTART:20261201T090000Z\r\nRRULE:FREQ=MONTHLY;BYDAY=FR,SA;BYSETPOS=4;COUNT=3\r\n", 1, ""},
      // A count cannot be skipped ahead: cut at the step cap.
      {"DTSTART:20260526T000000Z\r\nRRULE:FREQ=MINUTELY;COUNT=250000\r\n", 0,
       "event \"r\" recurs too often; later occurrences are left out"},
      {"DTSTART:14000101T100000Z\r\nRRULE:FREQ=DAILY\r\n", 0,
       "event \"r\" recurs too often; later occurrences are left out"},
  };
  // Each case gets its own folder and store, so files and warnings of one case never reach
  // another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    voxl::testing::TempDir dir;
    writeFile(dir.path() / "c.ics", calendar(event(std::string("UID:r\r\n") + c.lines)));
    std::vector<std::string> warnings;
    CalendarStore store(dir.path(), [&](const std::string& line) { warnings.push_back(line); });
    EXPECT_EQ(eventsOfDay(store).size(), c.events);
    // An empty warning text stands for no warning; the streamed front() is only evaluated when the
    // check fails, that is when the vector has entries.
    if (*c.warning == '\0') {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      // Exactly one warning is expected, naming the file.
      EXPECT_EQ(warnings, std::vector<std::string>{"calendar " + (dir.path() / "c.ics").string() + ": " + c.warning});
    }
  }
}

// Rules no date can satisfy, which libical would search for without end.
TEST(CalendarStore, rulesThatCanNeverOccurAreLeftOut) {
  struct Case {
    const char* rule;
    const char* reason;
    // The default start is a UTC date-time; the all-day cases give a DATE start instead.
    const char* start = "DTSTART:20261212T100000Z";
  };
  const Case cases[] = {
      {"FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30", "BYMONTHDAY never falls in BYMONTH"},
      {"FREQ=HOURLY", "times of day for an all-day event", "DTSTART;VALUE=DATE:20261212"},
      {"FREQ=DAILY;BYHOUR=9,17", "times of day for an all-day event", "DTSTART;VALUE=DATE:20261212"},
      {"FREQ=YEARLY;BYYEARDAY=367", "BYYEARDAY=367 is out of range"},
      {"FREQ=YEARLY;BYWEEKNO=54", "BYWEEKNO=54 is out of range"},
      {"FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=31", "BYMONTHDAY never falls in BYMONTH"},
      {"FREQ=SECONDLY;BYSECOND=60", "BYSECOND=60 is out of range"},
      {"FREQ=MONTHLY;BYMONTH=4,6;BYMONTHDAY=-31", "BYMONTHDAY never falls in BYMONTH"},
      {"FREQ=MONTHLY;BYDAY=2TU,-1FR;BYSETPOS=3", "BYSETPOS=3 is past every period's occurrences"},
      {"FREQ=WEEKLY;BYDAY=MO,TU;BYHOUR=9,10;BYSETPOS=-5", "BYSETPOS=-5 is past every period's occurrences"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    voxl::testing::TempDir dir;
    writeFile(dir.path() / "c.ics",
              calendar(event(std::string("UID:r\r\n") + c.start + "\r\nRRULE:" + c.rule + "\r\n")));
    std::vector<std::string> warnings;
    CalendarStore store(dir.path(), [&](const std::string& line) { warnings.push_back(line); });
    EXPECT_EQ(eventsOfDay(store).size(), 1u);  // the start itself still counts
    // The message carries the reason from the table, so each case also checks which rule check
    // caught it.
    EXPECT_EQ(warnings, std::vector<std::string>{"calendar " + (dir.path() / "c.ics").string() +
                                                 ": event \"r\" has a recurrence rule that can never occur (" +
                                                 c.reason + "); the rule is left out"});
  }
}

TEST(CalendarStore, deepNestingIsRefusedAndNestedCalendarsAreRead) {
  // Builds the given number of nested VCALENDARs around one VEVENT, which is one level deeper
  // still.
  auto nested = [](int calendars) {
    std::string text;
    for (int i = 0; i < calendars; ++i) text += "BEGIN:VCALENDAR\r\n";
    text += event("UID:deep\r\nDTSTART:20261212T100000Z\r\n");
    for (int i = 0; i < calendars; ++i) text += "END:VCALENDAR\r\n";
    return text;
  };
  voxl::testing::TempDir dir;
  // kMaxICalendarNesting - 1 calendars plus the event make exactly kMaxICalendarNesting levels,
  // the most allowed.
  writeFile(dir.path() / "a.ics", nested(internal::kMaxICalendarNesting - 1));
  // Far past the limit: the whole file is refused with a warning and gives no events.
  writeFile(dir.path() / "b.ics", nested(100'000));
  std::vector<std::string> warnings;
  CalendarStore store(dir.path(), [&](const std::string& line) { warnings.push_back(line); });
  const std::vector<CalendarEvent> events = eventsOfDay(store);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].calendarItemIdentifier, "deep");
  EXPECT_EQ(warnings, std::vector<std::string>{"calendar " + (dir.path() / "b.ics").string() +
                                               ": components are nested more than 64 deep"});
}

TEST(CalendarStore, overLongLinesAndFilesAreLeftOut) {
  voxl::testing::TempDir dir;
  // One line past the cap, folded into short physical lines: the event stays without it.
  std::string folded = "DESCRIPTION:";
  while (folded.size() <= internal::kMaxICalendarLineBytes) folded += std::string(70, 'x') + "\r\n ";
  // Each physical line is short, but unfolded they form one line longer than
  // kMaxICalendarLineBytes; the closing "x" and CRLF end it, so the next line starts the DTSTART
  // property again.
  writeFile(dir.path() / "a.ics", calendar(event("UID:kept\r\n" + folded + "x\r\nDTSTART:20261212T100000Z\r\n")));
  const std::string big = calendar(event("UID:big\r\nDTSTART:20261212T100000Z\r\n"));
  // The newline padding makes the file exactly kMaxCalendarFileBytes + 1 bytes, one over the
  // limit.
  writeFile(dir.path() / "b.ics", big + std::string(CalendarStore::kMaxCalendarFileBytes + 1 - big.size(), '\n'));
  std::vector<std::string> warnings;
  CalendarStore store(dir.path(), [&](const std::string& line) { warnings.push_back(line); });
  const std::vector<CalendarEvent> events = eventsOfDay(store);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].calendarItemIdentifier, "kept");
  // a.ics is read before b.ics, as files go in name order; an oversized file is reported with its
  // own "skipping a calendar" wording rather than the per-file prefix.
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "calendar " + (dir.path() / "a.ics").string() + ": 1 line(s) longer than 262144 bytes left out",
                "skipping a calendar: " + (dir.path() / "b.ics").string() + " is larger than 16777216 bytes",
            }));
}

TEST(CalendarStore, anInterruptedStoreReadsNothingMore) {
  voxl::testing::TempDir dir;
  writeFile(dir.path() / "c.ics", calendar(event("UID:a\r\nDTSTART:20261212T100000Z\r\n")));
  CalendarStore store(dir.path());
  ASSERT_EQ(eventsOfDay(store).size(), 1u);
  store.interrupt();
  // The file is unchanged, yet after interrupt() every read gives nothing.
  EXPECT_TRUE(eventsOfDay(store).empty());
}

TEST(CalendarStore, reportsChangesToCalendarFilesUntilTheHandlerIsCleared) {
  voxl::testing::TempDir dir;
  writeFile(dir.path() / "system" / "calendar.ics", calendar(""));
  CalendarStore store(dir.path());
  std::atomic<int> notices = 0;
  store.setChangeHandler([&] { ++notices; });
  // Polls every 20 ms for up to 250 rounds, about five seconds, and reports whether the count rose
  // past the value taken before the change.
  auto waitForNotice = [&](int before) {
    for (int i = 0; i < 250 && notices == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return notices > before;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the watches settle

  int before = notices;
  replaceFile(dir.path() / "system" / "calendar.ics", calendar(event("UID:a\r\nDTSTART:20261212T100000Z\r\n")));
  EXPECT_TRUE(waitForNotice(before)) << "replacing a calendar";

  before = notices;
  // A calendar in a newly made sub-folder must be noticed, so the watcher has to start watching
  // folders created after it began.
  writeFile(dir.path() / "new-calendar" / "calendar.ics", calendar(""));
  EXPECT_TRUE(waitForNotice(before)) << "a new calendar folder";
  // Gives the watcher time to watch the new folder before a file in it is replaced.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  before = notices;
  replaceFile(dir.path() / "new-calendar" / "calendar.ics", calendar(""));
  EXPECT_TRUE(waitForNotice(before)) << "a calendar in the new folder";

  // An empty handler stops the notices; the wait below checks that none arrive for 200 ms.
  store.setChangeHandler({});
  before = notices;
  replaceFile(dir.path() / "system" / "calendar.ics", calendar(""));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(notices, before);
}

}  // namespace
}  // namespace platform::desktop
