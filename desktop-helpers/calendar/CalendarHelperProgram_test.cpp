// The built program with a temporary calendar folder and state folder: reminders due
// at start-up come before `ready`, an edited calendar is planned again, a restart does
// not repeat reminders, and a missing folder ends in the error event.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "testing/ChildProcess.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using voxl::testing::ChildProcess;

std::string program() { return voxl::testing::programPath("quorvalen-calendar-helper"); }

std::string utcText(Clock::time_point time, const char* format) {
  const std::time_t seconds = Clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, format, &utc);
  return text;
}

std::string icalTime(Clock::time_point time) { return utcText(time, "%Y%m%dT%H%M%SZ"); }

// A calendar with one event, written as desktop programs save: a new file renamed in.
void writeCalendar(const fs::path& file, const std::string& uid, const std::string& summary, Clock::time_point start,
                   Clock::time_point end) {
  fs::create_directories(file.parent_path());
  const fs::path temporary = file.string() + ".new";
  std::ofstream(temporary, std::ios::binary)
      << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:" << uid
      << "\r\nSUMMARY:" << summary << "\r\nDTSTART:" << icalTime(start) << "\r\nDTEND:" << icalTime(end)
      << "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  fs::rename(temporary, file);
}

class CalendarHelperProgram : public ::testing::Test {
 protected:
  fs::path calendarFile() const { return dir_.path() / "calendars" / "system" / "calendar.ics"; }
  fs::path stateFile() const {
    return dir_.path() / "state" / "quorvalen" / "calendar-helper" / "delivered-reminders.json";
  }
  std::unique_ptr<ChildProcess> launch(const fs::path& folder) const {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{program()},
        std::vector<std::string>{"QUORVALEN_CALENDAR_DIR=" + folder.string(),
                                 "XDG_STATE_HOME=" + (dir_.path() / "state").string()});
  }
  std::unique_ptr<ChildProcess> launch() const { return launch(dir_.path() / "calendars"); }

  // The lines up to and including `ready`.
  static std::vector<nlohmann::json> untilReady(ChildProcess& child) {
    std::vector<nlohmann::json> events;
    while (auto line = child.readLine(10s)) {
      events.push_back(nlohmann::json::parse(*line));
      if (events.back()["type"] == "ready") break;
    }
    return events;
  }

  voxl::testing::TempDir dir_;
};

TEST_F(CalendarHelperProgram, remindersDueWithinAMinuteComeBeforeReadyAndNotAgainAfterARestart) {
  const Clock::time_point now = Clock::now();
  writeCalendar(calendarFile(), "standup@example.com", "Stand-up", now + 20s, now + 25s);
  {
    auto helper = launch();
    const std::vector<nlohmann::json> events = untilReady(*helper);
    ASSERT_EQ(events.size(), 3u) << helper->standardError();
    EXPECT_EQ(events[0]["type"], "notification");
    EXPECT_EQ(events[0]["kind"], "start");
    EXPECT_EQ(events[0]["reason"], "start");
    EXPECT_EQ(events[0]["event_id"], "standup@example.com");
    EXPECT_EQ(events[0]["summary"], "Stand-up");
    EXPECT_EQ(events[0]["scheduled_at"], utcText(now + 20s, "%Y-%m-%dT%H:%M:%SZ"));
    EXPECT_EQ(events[1]["kind"], "stop");
    EXPECT_EQ(events[1]["reason"], "end");
    EXPECT_EQ(events[2], nlohmann::json::parse(R"({"type":"ready"})"));
    helper->signal(SIGTERM);
    EXPECT_EQ(helper->wait(5s), 0);
    EXPECT_FALSE(helper->readLine(100ms).has_value());
    EXPECT_EQ(helper->standardError(), "");
  }
  // A restart within the minute: both are remembered.
  auto again = launch();
  const std::vector<nlohmann::json> events = untilReady(*again);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "ready");
  again->signal(SIGINT);
  EXPECT_EQ(again->wait(5s), 0);

  // A damaged state file is set aside with a line on standard error.
  std::ofstream(stateFile()) << "not json";
  auto third = launch();
  EXPECT_EQ(untilReady(*third).size(), 3u);
  third->signal(SIGTERM);
  EXPECT_EQ(third->wait(5s), 0);
  EXPECT_EQ(third->standardError(), "[calendar-helper] ignoring damaged state file " + stateFile().string() + "\n");
}

TEST_F(CalendarHelperProgram, editingACalendarPlansItAgain) {
  const Clock::time_point now = Clock::now();
  writeCalendar(calendarFile(), "review", "Design review", now + 2h, now + 3h);
  auto helper = launch();
  ASSERT_EQ(untilReady(*helper).size(), 1u) << helper->standardError();
  EXPECT_FALSE(helper->readLine(300ms).has_value());

  // Moved to start in 15 s and retitled: written 1.5 s after the change is seen.
  const auto edited = std::chrono::steady_clock::now();
  writeCalendar(calendarFile(), "review", "Design review (moved)", Clock::now() + 15s, Clock::now() + 2h);
  const auto line = helper->readLine(10s);
  ASSERT_TRUE(line.has_value()) << helper->standardError();
  const nlohmann::json event = nlohmann::json::parse(*line);
  EXPECT_EQ(event["kind"], "start");
  EXPECT_EQ(event["summary"], "Design review (moved)");
  EXPECT_GE(std::chrono::steady_clock::now() - edited, 1400ms);

  // A calendar added in a new folder is seen as well.
  writeCalendar(dir_.path() / "calendars" / "work" / "calendar.ics", "one-on-one", "1:1", Clock::now() + 5s,
                Clock::now() + 1h);
  const auto added = helper->readLine(10s);
  ASSERT_TRUE(added.has_value()) << helper->standardError();
  EXPECT_EQ(nlohmann::json::parse(*added)["event_id"], "one-on-one");

  helper->signal(SIGTERM);
  EXPECT_EQ(helper->wait(5s), 0);
}

// Recurring events whose expansion used to loop forever, and many calendars whose rules
// take long to expand: the helper gets ready, and a stop is not held up by the reading.
TEST_F(CalendarHelperProgram, costlyCalendarsNeitherHangTheStartNorHoldUpAStop) {
  const fs::path folder = dir_.path() / "calendars";
  auto writeEvent = [&](const fs::path& file, const std::string& lines) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n"
                                             "BEGIN:VEVENT\r\nUID:r\r\n"
                                          << lines << "END:VEVENT\r\nEND:VCALENDAR\r\n";
  };
  writeEvent(folder / "loop" / "calendar.ics",
             "DTSTART:" + icalTime(Clock::now() - 200 * 24h) + "\r\nRRULE:FREQ=MINUTELY;COUNT=250000\r\n");
  writeEvent(folder / "spin" / "calendar.ics", "DTSTART:20200101T000000Z\r\nRRULE:FREQ=SECONDLY;BYSECOND=60\r\n");
  auto helper = launch();
  const std::vector<nlohmann::json> events = untilReady(*helper);
  ASSERT_FALSE(events.empty()) << helper->standardError();
  EXPECT_EQ(events.back()["type"], "ready");
  helper->signal(SIGTERM);
  EXPECT_EQ(helper->wait(5s), 0);

  // Each of these takes the step cap to expand: reading them all takes far longer than
  // the wait for the stop below.
  for (int i = 0; i < 60; ++i) {
    writeEvent(folder / ("slow" + std::to_string(i)) / "calendar.ics",
               "DTSTART:14000101T100000Z\r\nRRULE:FREQ=DAILY\r\n");
  }
  auto busy = launch();
  std::this_thread::sleep_for(300ms);
  busy->signal(SIGTERM);
  EXPECT_EQ(busy->wait(5s), 0);
}

TEST_F(CalendarHelperProgram, missingCalendarFolderEndsInTheErrorEvent) {
  auto helper = launch(dir_.path() / "no-such-folder");
  const auto line = helper->readLine(10s);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(nlohmann::json::parse(*line), nlohmann::json::parse(R"({"type":"error","message":
      "Calendar permission prompt was not completed. Retry and allow access when prompted.","retryable":false})"));
  EXPECT_EQ(helper->wait(5s), 1);
  EXPECT_FALSE(helper->readLine(100ms).has_value());
  EXPECT_NE(helper->standardError().find((dir_.path() / "no-such-folder").string()), std::string::npos);
}

}  // namespace
