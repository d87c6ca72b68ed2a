/*
 * Tests the delivered-reminders file against real temporary folders. They cover a save and load
 * round trip with folder creation and cleanup of the temporary file, rejection of each kind of
 * damaged content with exactly one log line, a save failure when a path component is a regular
 * file, and how the default path is chosen from the environment.
 */
#include "desktop-helpers/calendar/DeliveredReminders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "testing/OutputCapture.h"
#include "testing/TempDir.h"

namespace QuorvalenCalendarHelper {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

TEST(DeliveredReminders, savesAtomicallyAndLoadsWholeSeconds) {
  voxl::testing::TempDir dir;
  // The folders a/b do not exist yet, so the first save has to create them.
  const DeliveredReminders file(dir.path() / "a" / "b" / "delivered-reminders.json");
  EXPECT_TRUE(file.load().empty());  // no file yet, nothing said
  // The times are whole seconds, so the loaded map compares equal to this one after the truncation
  // in save.
  const std::map<std::string, Clock::time_point> delivered = {
      {"start:abc:1797066000", Clock::from_time_t(1797065990)},
      {"stop::-5", Clock::from_time_t(1797066001)},
  };
  ASSERT_TRUE(file.save(delivered));
  EXPECT_EQ(file.load(), delivered);
  // An empty map is written as {"delivered":{}}. That is a valid file, so it loads as empty
  // without being treated as damaged.
  ASSERT_TRUE(file.save({}));
  EXPECT_TRUE(file.load().empty());
  // Only the file itself is left: no temporary beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.file().parent_path()), fs::directory_iterator()), 1);
}

TEST(DeliveredReminders, damagedFileIsIgnoredWithALogLine) {
  voxl::testing::TempDir dir;
  const DeliveredReminders file(dir.path() / "delivered-reminders.json");
  // Each text fails a different check: parse fails on the empty and truncated texts, the array is
  // not an object, {} lacks "delivered", "delivered" is an array, and the string and 1.5 values
  // are not integers.
  const char* damaged[] = {
      "",
      "{\"delivered\": {\"a\": 1",
      "[]",
      "{}",
      "{\"delivered\": []}",
      "{\"delivered\": {\"a\": \"soon\"}}",
      "{\"delivered\": {\"a\": 1.5}}",
  };
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    std::ofstream(file.file()) << text;
    // A fresh capture for each text shows that every load logs exactly one line.
    voxl::testing::OutputCapture errors(STDERR_FILENO);
    EXPECT_TRUE(file.load().empty());
    EXPECT_EQ(errors.text(), "[calendar-helper] ignoring damaged state file " + file.file().string() + "\n");
  }
}

TEST(DeliveredReminders, fileThatCannotBeWrittenIsReported) {
  voxl::testing::TempDir dir;
  // A regular file sits where the folder should be, so create_directories fails.
  std::ofstream(dir.path() / "not-a-folder") << "x";
  const DeliveredReminders file(dir.path() / "not-a-folder" / "delivered-reminders.json");
  voxl::testing::OutputCapture errors(STDERR_FILENO);
  EXPECT_FALSE(file.save({{"k", Clock::from_time_t(1)}}));
  // The message is checked only as a prefix, since the reason text after it comes from the system.
  EXPECT_EQ(errors.text().rfind("[calendar-helper] cannot save " + file.file().string() + ": ", 0), 0u)
      << errors.text();
}

// This test changes the process environment and puts XDG_STATE_HOME back afterwards. It assumes
// HOME is set, because it dereferences the optional.
TEST(DeliveredReminders, defaultPathIsUnderTheStateHome) {
  const char* old = std::getenv("XDG_STATE_HOME");
  const std::string saved = old ? old : "";
  setenv("XDG_STATE_HOME", "/state", 1);
  EXPECT_EQ(DeliveredReminders::atDefaultPath()->file(),
            fs::path("/state/quorvalen/calendar-helper/delivered-reminders.json"));
  // A relative value is passed over, so the path falls back to HOME.
  setenv("XDG_STATE_HOME", "relative", 1);
  EXPECT_EQ(DeliveredReminders::atDefaultPath()->file(),
            fs::path(std::getenv("HOME")) / ".local/state/quorvalen/calendar-helper/delivered-reminders.json");
  if (old) {
    setenv("XDG_STATE_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_STATE_HOME");
  }
}

}  // namespace
}  // namespace QuorvalenCalendarHelper
