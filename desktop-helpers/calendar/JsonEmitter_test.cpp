/*
 * Writes ready, error and notification events to a temporary file with a fixed clock and compares
 * the lines exactly. This checks key order, the replacement of bytes that are not UTF-8, and time
 * formatting on both sides of the epoch.
 */
#include "desktop-helpers/calendar/JsonEmitter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "testing/TempDir.h"

namespace QuorvalenCalendarHelper {
namespace {

using Clock = std::chrono::system_clock;

TEST(CalendarJsonEmitter, writesTheProgramsEvents) {
  voxl::testing::TempDir dir;
  const int fd = ::open((dir.path() / "out").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  {
    // The clock stands 999 ms past a whole second. The expected fired_at shows only that second,
    // so the fraction is dropped. The inner block destroys the emitter before the descriptor is
    // closed.
    JsonEmitter emitter(fd, [] { return Clock::from_time_t(1797066005) + std::chrono::milliseconds(999); });
    emitter.ready();
    emitter.error("Calendar access denied.", false);
    // Text from a calendar that is not UTF-8 still makes a line.
    emitter.notification("stop", "end", "id/1", "Caf\xe9", Clock::from_time_t(-1));
  }
  ::close(fd);
  std::ifstream in(dir.path() / "out");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The expected event_id has its slash written as \/ by the line writer. scheduled_at for -1 is
  // one second before the epoch.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"type":"ready"})",
                       R"({"type":"error","message":"Calendar access denied.","retryable":false})",
                       R"({"type":"notification","kind":"stop","reason":"end","event_id":"id\/1","summary":"Caf)"
                       "\xef\xbf\xbd"
                       R"(","scheduled_at":"1969-12-31T23:59:59Z","fired_at":"2026-12-12T09:00:05Z"})",
                   }));
}

}  // namespace
}  // namespace QuorvalenCalendarHelper
