/*
 * Runs CalendarScheduler against a fake store and a manual timer queue whose wall clock can be
 * moved apart from its timers, reading the emitted JSON lines back from a file. The fixture owns
 * one scheduler built by start(), while table tests build their own queue and store per row. The
 * tests cover the query window, which events are planned, the 60 s grace on both sides, once-only
 * delivery, late and early timers, wall-clock changes, the 7-day retention, refresh and debounce
 * timing, keys of moved and retitled events, stop, and delivery remembered across restarts.
 */
#include "desktop-helpers/calendar/CalendarScheduler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "testing/FakeCalendarStore.h"
#include "testing/ManualTimerQueue.h"
#include "testing/OutputCapture.h"
#include "testing/TempDir.h"

namespace QuorvalenCalendarHelper {
namespace {

using Clock = std::chrono::system_clock;
using platform::desktop::CalendarEvent;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

const Clock::time_point kSchedulerNow = Clock::from_time_t(1797066000);  // 2026-12-12T09:00:00Z

// Start and end are offsets from the fixed now.
CalendarEvent timed(const std::string& id, const std::string& title, Clock::duration start, Clock::duration end) {
  return {
      .calendarItemIdentifier = id, .title = title, .startDate = kSchedulerNow + start, .endDate = kSchedulerNow + end};
}

// The key a plan at that offset carries, for comparison with armedKeys and delivered.
std::string key(const std::string& kind, const std::string& id, Clock::duration at) {
  return CalendarScheduler::makeKey(kind, id, kSchedulerNow + at);
}

class CalendarSchedulerTest : public ::testing::Test {
 protected:
  CalendarSchedulerTest() {
    outFd_ = ::open((dir_.path() / "out").c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    emitter_ = std::make_unique<JsonEmitter>(outFd_, [this] { return queue_.now(); });
  }
  ~CalendarSchedulerTest() override {
    // The scheduler goes while the output fd is still open; its destructor cancels its timers.
    scheduler_.reset();
    ::close(outFd_);
  }

  // Replaces any earlier scheduler, so a test can restart with the same file; the first rebuild
  // runs at once.
  CalendarScheduler& start(std::optional<DeliveredReminders> file = std::nullopt) {
    scheduler_ = std::make_unique<CalendarScheduler>(store_, *emitter_, queue_, std::move(file));
    scheduler_->start();
    return *scheduler_;
  }

  // Every line is parsed as JSON, so a malformed line fails the test.
  std::vector<nlohmann::json> lines() const {
    std::ifstream in(dir_.path() / "out");
    std::vector<nlohmann::json> parsed;
    for (std::string line; std::getline(in, line);) parsed.push_back(nlohmann::json::parse(line));
    return parsed;
  }
  // "kind:event_id" of every notification written, in order.
  std::vector<std::string> written() const {
    std::vector<std::string> out;
    for (const auto& line : lines())
      out.push_back(line["kind"].get<std::string>() + ":" + line["event_id"].get<std::string>());
    return out;
  }

  voxl::testing::TempDir dir_;
  voxl::testing::ManualTimerQueue queue_{kSchedulerNow};
  voxl::testing::FakeCalendarStore store_;
  int outFd_ = -1;
  std::unique_ptr<JsonEmitter> emitter_;
  std::unique_ptr<CalendarScheduler> scheduler_;
};

TEST(CalendarSchedulerKeys, joinKindIdentifierAndWholeSeconds) {
  struct Case {
    std::string kind, id;
    Clock::duration sinceEpoch;
    std::string key;
  };
  // Rows cover sub-second truncation, an empty identifier, an identifier holding the separator,
  // and negative times, where -1.5 s becomes -1 rather than -2.
  const Case cases[] = {
      {"start", "abc", seconds(1797066000) + milliseconds(900), "start:abc:1797066000"},
      {"stop", "", seconds(0), "stop::0"},
      {"start", "a:b", -milliseconds(1500), "start:a:b:-1"},  // toward zero, not down
      {"stop", "x", -seconds(86400), "stop:x:-86400"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CalendarScheduler::makeKey(c.kind, c.id, Clock::time_point(c.sinceEpoch)), c.key);
  }
}

TEST_F(CalendarSchedulerTest, asksForEventsFromAnHourBackTo48HoursAhead) {
  start();
  // A single query at start, spanning the lookback and the horizon exactly.
  ASSERT_EQ(store_.queries.size(), 1u);
  EXPECT_EQ(store_.queries[0].first, kSchedulerNow - hours(1));
  EXPECT_EQ(store_.queries[0].second, kSchedulerNow + hours(48));
}

TEST_F(CalendarSchedulerTest, plansTheStartAndEndOfTimedEventsOnly) {
  CalendarEvent allDay = timed("all-day", "Holiday", hours(2), hours(26));
  allDay.isAllDay = true;
  CalendarEvent noStart = timed("no-start", "", hours(2), hours(3));
  noStart.startDate.reset();
  CalendarEvent noEnd = timed("no-end", "", hours(2), hours(3));
  noEnd.endDate.reset();
  // Only the last event has both dates and is not all-day, so it alone arms timers.
  store_.allEvents = {allDay, noStart, noEnd, timed("meeting", "Sync", hours(2), hours(3))};
  CalendarScheduler& scheduler = start();
  EXPECT_EQ(scheduler.armedKeys(),
            (std::vector<std::string>{key("start", "meeting", hours(2)), key("stop", "meeting", hours(3))}));
  // The refresh timer, then the two reminders.
  EXPECT_EQ(queue_.timerDelays(), (std::vector<std::chrono::nanoseconds>{minutes(30), hours(2), hours(3)}));
  EXPECT_TRUE(lines().empty());
}

TEST_F(CalendarSchedulerTest, writesWithinSixtySecondsAtOnceAndArmsTimersBeyond) {
  struct Case {
    Clock::duration start;
    bool writtenAtOnce;
    bool armed;
  };
  // Boundaries: -60 s is already missed because d <= -60, +60 s is still written at once, and +61
  // s gets a timer.
  const Case cases[] = {
      {-seconds(61), false, false}, {-seconds(60), false, false},                              // missed
      {-seconds(30), true, false},  {seconds(0), true, false},    {seconds(60), true, false},  // up to a minute early
      {seconds(61), false, true},   {hours(47), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<seconds>(c.start).count());
    voxl::testing::ManualTimerQueue queue(kSchedulerNow);
    voxl::testing::FakeCalendarStore store;
    store.allEvents = {timed("e", "", c.start, hours(1))};
    JsonEmitter emitter(outFd_, [&] { return queue.now(); });
    const std::size_t before = lines().size();
    CalendarScheduler scheduler(store, emitter, queue);
    scheduler.start();
    EXPECT_EQ(lines().size() - before, c.writtenAtOnce ? 1u : 0u);
    const std::vector<std::string> armed = scheduler.armedKeys();
    EXPECT_EQ(std::count(armed.begin(), armed.end(), key("start", "e", c.start)), c.armed ? 1 : 0);
    // The end an hour ahead is planned whatever became of the start.
    EXPECT_EQ(std::count(armed.begin(), armed.end(), key("stop", "e", hours(1))), 1);
  }
}

TEST_F(CalendarSchedulerTest, notificationCarriesThePlanAndBothTimes) {
  // The start is 30 s ahead, inside the grace, so it is written at once with fired_at before
  // scheduled_at; the end comes from its timer half an hour on.
  store_.allEvents = {timed("ev-1", "Weekly sync", seconds(30), minutes(30))};
  start();
  queue_.advance(minutes(30));
  const std::vector<nlohmann::json> written = lines();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], nlohmann::json::parse(R"({"type":"notification","kind":"start","reason":"start",
      "event_id":"ev-1","summary":"Weekly sync","scheduled_at":"2026-12-12T09:00:30Z","fired_at":"2026-12-12T09:00:00Z"})"));
  EXPECT_EQ(written[1], nlohmann::json::parse(R"({"type":"notification","kind":"stop","reason":"end",
      "event_id":"ev-1","summary":"Weekly sync","scheduled_at":"2026-12-12T09:30:00Z","fired_at":"2026-12-12T09:30:00Z"})"));
}

TEST_F(CalendarSchedulerTest, eachReminderIsWrittenOnce) {
  // An empty identifier still makes its own key, so both events at the same time are written.
  store_.allEvents = {timed("a", "", hours(1), hours(2)), timed("", "No id", hours(1), hours(2))};
  CalendarScheduler& scheduler = start();
  queue_.advance(hours(1));
  EXPECT_EQ(written(), (std::vector<std::string>{"start:a", "start:"}));
  // Rebuilds within the grace after the start, and a direct second firing, add nothing.
  scheduler.rebuildSchedule();
  scheduler.fire({key("start", "a", hours(1)), "start", "start", "a", "", kSchedulerNow + hours(1)});
  queue_.advance(seconds(59));
  scheduler.rebuildSchedule();
  EXPECT_EQ(written().size(), 2u);
  EXPECT_EQ(scheduler.delivered().size(), 2u);
}

TEST_F(CalendarSchedulerTest, timerThatComesLateIsDroppedAndOneThatComesEarlyWaits) {
  store_.allEvents = {timed("late", "", minutes(20), hours(10)), timed("early", "", minutes(25), hours(10))};
  start();
  voxl::testing::OutputCapture errors(STDERR_FILENO);
  // The wall clock runs 3 h ahead of the timers (set by hand, no notice seen): the
  // timer of "late" comes at 12:20 for 09:20.
  queue_.setWallClock(hours(3));
  // The start timer was armed for 20 min of elapsed time, so it comes with the wall clock 3 h 20
  // min on, 10800 s past the fire date, and timerFired drops it.
  queue_.advance(minutes(20));
  EXPECT_TRUE(written().empty());
  EXPECT_NE(errors.text().find("[calendar-helper] dropped the start reminder of event \"late\" due at "
                               "2026-12-12T09:20:00Z: 10800 s late\n"),
            std::string::npos)
      << errors.text();

  // Now 1 h behind ("late" is gone, or the rebuilds would plan it again): the timer
  // of "early" comes when the wall clock reads 08:25, and the reminder waits for 09:25
  // (through the rebuilds of the refresh timer).
  store_.allEvents.erase(store_.allEvents.begin());
  queue_.setWallClock(-hours(4));
  queue_.advance(minutes(5));
  EXPECT_TRUE(written().empty());
  queue_.advance(minutes(59));
  EXPECT_TRUE(written().empty());
  // This minute brings the wall clock to the fire date, and the re-armed timer writes it.
  queue_.advance(minutes(1));
  EXPECT_EQ(written(), (std::vector<std::string>{"start:early"}));
}

TEST_F(CalendarSchedulerTest, wallClockChangePlansAgainAtTheNewTime) {
  store_.allEvents = {timed("a", "", hours(2), hours(3)), timed("b", "", minutes(20), minutes(90))};
  CalendarScheduler& scheduler = start();
  voxl::testing::OutputCapture errors(STDERR_FILENO);
  // As after a resume: the clock reads 10:59:30 and the timers have not run.
  queue_.setWallClock(hours(2) - seconds(30));
  scheduler.wallClockChanged();
  EXPECT_EQ(written(), (std::vector<std::string>{"start:a"}));
  EXPECT_EQ(scheduler.armedKeys(), (std::vector<std::string>{key("stop", "a", hours(3))}));
  // The stop of "a" is re-armed for the gap from the new clock: 3 h minus (2 h - 30 s) = 1 h 30 s.
  EXPECT_EQ(queue_.timerDelays().back(), hours(1) + seconds(30));
  // Lateness is measured from the new now at +1 h 59 min 30 s: the start of "b" at +20 min is 5970
  // s behind, and its end at +90 min is 1770 s behind.
  EXPECT_EQ(errors.text(),
            "[calendar-helper] the wall clock changed; planning reminders again\n"
            "[calendar-helper] dropped the start reminder of event \"b\" due at 2026-12-12T09:20:00Z: 5970 s late\n"
            "[calendar-helper] dropped the stop reminder of event \"b\" due at 2026-12-12T10:30:00Z: 1770 s late\n");
  // Reminders that were not waiting on a timer are not reported again.
  const std::string before = errors.text();
  // armedBeforeRebuild_ no longer holds the keys of "b", so this rebuild skips them silently.
  scheduler.rebuildSchedule();
  EXPECT_EQ(errors.text(), before);
}

TEST_F(CalendarSchedulerTest, deliveredKeysAreKeptSevenDays) {
  // Ten seconds ahead, so it is written at start and recorded at the queue's now.
  store_.allEvents = {timed("a", "", seconds(10), hours(100))};
  CalendarScheduler& scheduler = start();
  ASSERT_EQ(scheduler.delivered().size(), 1u);
  // The entry equals the cutoff here, and pruning removes only entries strictly older.
  queue_.setWallClock(hours(24 * 7));
  scheduler.pruneDelivered();
  EXPECT_EQ(scheduler.delivered().size(), 1u);  // exactly 7 days: kept
  // setWallClock adds to the earlier shift, so one more second puts the entry past the cutoff.
  queue_.setWallClock(seconds(1));
  scheduler.pruneDelivered();
  EXPECT_TRUE(scheduler.delivered().empty());
}

TEST_F(CalendarSchedulerTest, rebuildsEveryThirtyMinutesAndOnceAfterABurstOfChanges) {
  start();
  EXPECT_EQ(store_.queries.size(), 1u);
  // The refresh timer is due at 1800 s elapsed, so 1799 s is one short.
  queue_.advance(seconds(1799));
  EXPECT_EQ(store_.queries.size(), 1u);
  queue_.advance(seconds(1));
  EXPECT_EQ(store_.queries.size(), 2u);
  queue_.advance(minutes(30));
  EXPECT_EQ(store_.queries.size(), 3u);

  // Three notices 0.5 s apart: one rebuild, 1.5 s after the last.
  store_.allEvents = {timed("new", "", seconds(3602 + 20), hours(3))};
  for (int i = 0; i < 3; ++i) {
    store_.notifyChange();
    queue_.advance(milliseconds(500));
  }
  // The last notice came at 3601 s, so its debounce ends at 3602.5 s, 1 ms after this advance.
  queue_.advance(milliseconds(999));
  EXPECT_EQ(store_.queries.size(), 3u);
  queue_.advance(milliseconds(1));
  EXPECT_EQ(store_.queries.size(), 4u);
  EXPECT_EQ(written(), (std::vector<std::string>{"start:new"}));  // 20 s ahead by now
  queue_.advance(seconds(10));
  // No further notice, and the next refresh is not due until 5400 s.
  EXPECT_EQ(store_.queries.size(), 4u);
}

TEST_F(CalendarSchedulerTest, movedEventsGetNewKeysAndRetitledOnesKeepTheirs) {
  // The two occurrences of "r" share an identifier but differ in dates, giving four distinct keys
  // between them.
  store_.allEvents = {timed("a", "Old title", hours(1), hours(2)), timed("r", "Daily", hours(3), hours(4)),
                      timed("r", "Daily", hours(27), hours(28))};
  CalendarScheduler& scheduler = start();
  // Occurrences of one recurring event: same identifier, keys apart by their dates.
  EXPECT_EQ(scheduler.armedKeys().size(), 6u);

  store_.allEvents[0].title = "New title";
  // A title change keeps every key; the rebuild re-arms with the new summary in the plans.
  scheduler.rebuildSchedule();
  EXPECT_EQ(scheduler.armedKeys().size(), 6u);
  queue_.advance(hours(1));
  EXPECT_EQ(lines().back()["summary"], "New title");

  // Written for 10:00, then moved to 10:30: the new start is planned all the same, and
  // the old end timer goes with the rebuild.
  store_.allEvents[0] = timed("a", "New title", minutes(90), minutes(150));
  // One hour in, the start at +90 min is 30 min away and armed, while the old end at +2 h is no
  // longer planned because the event now ends at +150 min.
  scheduler.rebuildSchedule();
  const std::vector<std::string> armed = scheduler.armedKeys();
  EXPECT_EQ(std::count(armed.begin(), armed.end(), key("start", "a", minutes(90))), 1);
  EXPECT_EQ(std::count(armed.begin(), armed.end(), key("stop", "a", hours(2))), 0);
  queue_.advance(minutes(30));
  // The moved start has a new key, so it is written even though the old start was delivered.
  EXPECT_EQ(written(), (std::vector<std::string>{"start:a", "start:a"}));

  // A title edit after the reminder was written does not write it again.
  store_.allEvents[0].title = "Third title";
  // The delivered key is unchanged, so schedule() skips it.
  scheduler.rebuildSchedule();
  EXPECT_EQ(written().size(), 2u);
}

TEST_F(CalendarSchedulerTest, stopLeavesNothingArmed) {
  store_.allEvents = {timed("a", "", seconds(5), hours(2))};
  CalendarScheduler& scheduler = start();
  // The notice is only posted; runPosted arms the debounce timer, so stop has all three timers to
  // cancel.
  store_.notifyChange();
  queue_.runPosted();
  EXPECT_TRUE(store_.hasChangeHandler());
  EXPECT_EQ(queue_.timerCount(), 3u);  // end reminder, refresh, pending rebuild
  scheduler.stop();
  EXPECT_FALSE(store_.hasChangeHandler());
  EXPECT_EQ(queue_.timerCount(), 0u);
  // The start, due in 5 s, was written at start and stays delivered after stop.
  EXPECT_EQ(scheduler.delivered().size(), 1u);
  // Both return on running_ being false, so no query and no write follow, even after 3 h.
  scheduler.scheduleRebuildDebounced();
  scheduler.wallClockChanged();
  queue_.advance(hours(3));
  EXPECT_EQ(store_.queries.size(), 1u);
  EXPECT_EQ(written().size(), 1u);
}

TEST_F(CalendarSchedulerTest, remindersWrittenBeforeARestartAreNotWrittenAgain) {
  const DeliveredReminders file(dir_.path() / "state" / "delivered.json");
  // Both reminders fall within the grace, so both are written at start and saved to the file.
  store_.allEvents = {timed("a", "", seconds(20), seconds(40))};
  start(file);
  EXPECT_EQ(written().size(), 2u);
  scheduler_.reset();

  start(file);  // the restart, within the grace
  // The loaded keys make schedule() skip both.
  EXPECT_EQ(written().size(), 2u);
  EXPECT_EQ(scheduler_->delivered().size(), 2u);
  scheduler_.reset();

  // Truncated JSON: the load reports it and yields nothing, so both reminders are written again.
  std::ofstream(file.file()) << "{\"delivered\": [";
  voxl::testing::OutputCapture errors(STDERR_FILENO);
  start(file);
  EXPECT_EQ(written().size(), 4u);
  EXPECT_NE(errors.text().find("[calendar-helper] ignoring damaged state file " + file.file().string() + "\n"),
            std::string::npos);
  // The saves after each delivery replaced the damaged content with the two keys.
  EXPECT_EQ(file.load().size(), 2u);  // written anew
}

}  // namespace
}  // namespace QuorvalenCalendarHelper
