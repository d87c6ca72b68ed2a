/*
 * Drives CalendarRuntime with a fake event store and a manual timer queue, while the emitter
 * writes JSON lines to a file in a temporary folder that the tests read back. A table test walks
 * each access state, before and after the request, to either a `ready` line or its exact refusal
 * text. Other tests check that a failing request passes its exception on, that reminders due at
 * start precede `ready`, that stop silences the scheduler, and how the folder variable is read.
 */
#include "desktop-helpers/calendar/CalendarRuntime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "testing/FakeCalendarStore.h"
#include "testing/ManualTimerQueue.h"
#include "testing/TempDir.h"

namespace QuorvalenCalendarHelper {
namespace {

using Clock = std::chrono::system_clock;
using Status = platform::desktop::CalendarAuthorizationStatus;

const Clock::time_point kNow = Clock::from_time_t(1797066000);
// The texts the HelperError variants carry; each failing case expects one of them exactly, with
// kind permissionDenied.
const std::string kRefused = "Calendar access denied. Enable it in System Settings > Privacy & Security > Calendars.";
const std::string kUnanswered = "Calendar permission prompt was not completed. Retry and allow access when prompted.";
const std::string kAddOnly =
    "Calendar is set to Add Only Access. Switch Quorvalen to Full Calendar Access in System Settings > Privacy & "
    "Security > Calendars.";

class CalendarRuntimeTest : public ::testing::Test {
 protected:
  CalendarRuntimeTest() {
    // Appended lines accumulate across runtimes in one test, so checks compare counts taken before
    // and after.
    outFd_ = ::open((dir_.path() / "out").c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    // Times come from the manual queue, so they follow advance and setWallClock rather than the
    // real clock.
    emitter_ = std::make_unique<JsonEmitter>(outFd_, [this] { return queue_.now(); });
  }
  ~CalendarRuntimeTest() override { ::close(outFd_); }

  // Reopens the file on each call, so it sees every line written so far.
  std::vector<std::string> lines() const {
    std::ifstream in(dir_.path() / "out");
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  }

  voxl::testing::TempDir dir_;
  voxl::testing::ManualTimerQueue queue_{kNow};
  voxl::testing::FakeCalendarStore store_;
  int outFd_ = -1;
  std::unique_ptr<JsonEmitter> emitter_;
};

TEST_F(CalendarRuntimeTest, accessStatesLeadToReadyOrTheirFailureText) {
  struct Case {
    Status before;
    // std::nullopt means the request is never made, because the first status settles the outcome
    // at once.
    std::optional<Status> after;  // the state once access was asked for
    bool granted;
    std::string failure;  // empty: starts and writes ready
    int requests;
  };
  const Case cases[] = {
      {Status::fullAccess, std::nullopt, false, "", 0},
      {Status::denied, std::nullopt, true, kRefused, 0},
      {Status::restricted, std::nullopt, true, kRefused, 0},
      {Status::writeOnly, Status::writeOnly, true, kAddOnly, 1},
      {Status::writeOnly, Status::fullAccess, true, "", 1},
      {Status::writeOnly, Status::fullAccess, false, kRefused, 1},
      {Status::notDetermined, Status::notDetermined, false, kUnanswered, 1},
      {Status::notDetermined, Status::denied, true, kRefused, 1},
      {Status::notDetermined, Status::restricted, true, kRefused, 1},
      {Status::notDetermined, Status::fullAccess, true, "", 1},
      {static_cast<Status>(7), Status::fullAccess, true, "", 1},
  };
  // Each case gets its own store but shares the queue and the output file, so the line count is
  // taken before the runtime exists.
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.before));
    voxl::testing::FakeCalendarStore store;
    store.status = c.before;
    store.statusAfterRequest = c.after;
    store.grantRequest = c.granted;
    const std::size_t before = lines().size();
    CalendarRuntime runtime(store, queue_, *emitter_);
    if (c.failure.empty()) {
      runtime.start();
      ASSERT_EQ(lines().size(), before + 1);
      EXPECT_EQ(lines().back(), R"({"type":"ready"})");
    } else {
      try {
        runtime.start();
        ADD_FAILURE() << "started";
      } catch (const HelperError& error) {
        EXPECT_EQ(error.kind(), HelperError::Kind::permissionDenied);
        EXPECT_EQ(error.message(), c.failure);
      }
      // A failed start writes nothing, because the throw comes before the queued block.
      EXPECT_EQ(lines().size(), before);
    }
    // Zero for states decided without a prompt, one when the request was made.
    EXPECT_EQ(store.requestCount, c.requests);
  }
}

TEST_F(CalendarRuntimeTest, failedAccessRequestPassesItsErrorOn) {
  store_.status = Status::notDetermined;
  store_.requestFailure = "the request broke";
  CalendarRuntime runtime(store_, queue_, *emitter_);
  // The inner catch checks the message and rethrows, so EXPECT_THROW also confirms the store's
  // runtime_error reached the caller.
  EXPECT_THROW(
      {
        try {
          runtime.start();
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "the request broke");
          throw;
        }
      },
      std::runtime_error);
}

TEST_F(CalendarRuntimeTest, remindersDueAtStartComeBeforeReadyAndStopSilencesTheScheduler) {
  // Ten seconds ahead is inside the 60 s grace, so the first rebuild writes it before `ready`; the
  // end, an hour ahead, gets a timer.
  store_.allEvents = {{.calendarItemIdentifier = "a",
                       .title = "Now",
                       .startDate = kNow + std::chrono::seconds(10),
                       .endDate = kNow + std::chrono::hours(1)}};
  CalendarRuntime runtime(store_, queue_, *emitter_);
  runtime.start();
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_NE(lines()[0].find(R"("kind":"start")"), std::string::npos);
  EXPECT_EQ(lines()[1], R"({"type":"ready"})");
  runtime.stop();
  // Stop cancelled the refresh timer and the end reminder's timer and removed the store handler,
  // so advancing past the end writes nothing.
  EXPECT_EQ(queue_.timerCount(), 0u);
  EXPECT_FALSE(store_.hasChangeHandler());
  queue_.advance(std::chrono::hours(2));
  EXPECT_EQ(lines().size(), 2u);
}

TEST_F(CalendarRuntimeTest, stopBeforeTheSchedulerStartsKeepsItFromStarting) {
  CalendarRuntime runtime(store_, queue_, *emitter_);
  // Stop first sets stopped_, so the queued block returns before creating the scheduler: no events
  // query and no `ready`.
  runtime.stop();
  runtime.start();
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(store_.queries.empty());
}

TEST(CalendarRuntimeFolder, environmentVariableNamesTheFolder) {
  // Saved and restored so the process environment is left as found for other tests.
  const char* old = std::getenv(kCalendarFolderVariable);
  const std::string saved = old ? old : "";
  setenv(kCalendarFolderVariable, "/srv/calendars", 1);
  EXPECT_EQ(CalendarRuntime::calendarFolder(), std::filesystem::path("/srv/calendars"));
  setenv(kCalendarFolderVariable, "", 1);
  // With an empty value only the last component of the default folder is checked.
  EXPECT_EQ(CalendarRuntime::calendarFolder().filename(), "calendar");  // the default
  if (old) {
    setenv(kCalendarFolderVariable, saved.c_str(), 1);
  } else {
    unsetenv(kCalendarFolderVariable);
  }
}

}  // namespace
}  // namespace QuorvalenCalendarHelper
