/*
 * Captures standard error around single logger calls and matches what was written against anchored
 * patterns. The system log's enabled types are switched off and back on to show that mirroring
 * does not depend on them. Process-wide settings such as the default subsystem are restored within
 * the test that changes them. The system-info tests race threads on a reporter of their own and
 * check the formats of the host summary and byte counts.
 */
#include "speech/foundation/AppLogger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include "speech/foundation/SystemInfo.h"
#include "testing/OutputCapture.h"

namespace VoxLattice {
namespace {

using platform::log::LogType;

TEST(AppLogger, mirrorsOnlyWarningsErrorsAndFaultsToStandardError) {
  struct Case {
    // A pointer to a member function, so one loop can call each level's method on the same logger.
    void (AppLogger::*method)(std::string_view) const;
    const char* levelName;  // nullptr: nothing on standard error
  };
  const Case cases[] = {
      {&AppLogger::debug, nullptr},  {&AppLogger::info, nullptr},  {&AppLogger::notice, nullptr},
      {&AppLogger::warning, "WARN"}, {&AppLogger::error, "ERROR"}, {&AppLogger::fault, "FAULT"},
  };
  const AppLogger logger("TDT");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levelName ? c.levelName : "silent");
    // A new capture per case, so each check sees only that call's output.
    voxl::testing::OutputCapture capture(STDERR_FILENO);
    (logger.*c.method)("x");
    const std::string text = capture.text();
    if (c.levelName == nullptr) {
      EXPECT_EQ(text, "");
    } else {
      // Anchored at both ends, the pattern allows exactly one line and nothing else.
      const std::regex line(std::string(R"(^\[\d\d:\d\d:\d\d\.\d\d\d\] \[)") + c.levelName +
                            R"(\] \[VoxLattice\.TDT\] x\n$)");
      EXPECT_TRUE(std::regex_match(text, line)) << text;
    }
  }
}

TEST(AppLogger, faultReachesStandardErrorWhenTheSystemLogDropsIt) {
  // With faults disabled in the system log, the standard-error mirror must still write the line.
  // The type is switched back on before checking, so later tests find it enabled.
  platform::log::setTypeEnabled(LogType::fault, false);
  voxl::testing::OutputCapture capture(STDERR_FILENO);
  AppLogger("Loader").fault("boom");
  platform::log::setTypeEnabled(LogType::fault, true);
  EXPECT_NE(capture.text().find("[FAULT] [VoxLattice.Loader] boom\n"), std::string::npos);
}

TEST(AppLogger, levelsFromRawValues) {
  EXPECT_EQ(AppLogger::levelFromRawValue(0), AppLogger::Level::debug);
  EXPECT_EQ(AppLogger::levelFromRawValue(5), AppLogger::Level::fault);
  // The values just outside 0 to 5 give no level.
  EXPECT_FALSE(AppLogger::levelFromRawValue(6).has_value());
  EXPECT_FALSE(AppLogger::levelFromRawValue(-1).has_value());
}

TEST(AppLogger, takesTheDefaultSubsystemCurrentWhenMade) {
  const AppLogger before("A");
  EXPECT_EQ(before.subsystem(), "com.orvellan");
  AppLogger::setDefaultSubsystem("org.example");
  const AppLogger after("B");
  // Restores the default, which other tests expect.
  AppLogger::setDefaultSubsystem("com.orvellan");
  EXPECT_EQ(before.subsystem(), "com.orvellan");
  EXPECT_EQ(after.subsystem(), "org.example");
  EXPECT_EQ(AppLogger("s", "c").subsystem(), "s");
}

TEST(SystemInfo, concurrentFirstCallsLogTheHostLineOnce) {
  // A reporter of its own: the shared one may have logged for an earlier test already.
  SystemInfoReporter reporter;
  const AppLogger logger("Host");
  std::atomic<int> wrote{0};
  std::vector<std::thread> threads;
  // Eight threads race on the first call, and exactly one of them may report writing. The counter
  // is atomic because the increments can happen at the same time.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (reporter.logIfNeeded(logger)) ++wrote;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrote.load(), 1);
  // Once the line is written, later calls report nothing.
  EXPECT_FALSE(reporter.logIfNeeded(logger));
}

TEST(SystemInfo, summaryNamesTheHost) {
  const std::string line = SystemInfo::summary();
  EXPECT_TRUE(
      std::regex_search(line, std::regex(R"(^Linux \S+, arch=\S+, chip=.+, cores=\d+/\d+, mem=[\d.]+ [KMGTPE]B$)")))
      << line;
  EXPECT_GT(SystemInfo::currentResidentMemoryBytes().value_or(0), 0u);
  // The peak is never below the current value.
  EXPECT_GE(SystemInfo::peakResidentMemoryBytes().value_or(0), SystemInfo::currentResidentMemoryBytes().value_or(0));
}

TEST(SystemInfo, formatsByteCountsInBinaryUnits) {
  EXPECT_EQ(SystemInfo::formatBinaryByteCount(512), "512 bytes");
  // 1536 = 1.5 x 1024. 8 << 30 bytes is 8 GiB, shown with one decimal.
  EXPECT_EQ(SystemInfo::formatBinaryByteCount(1536), "1.5 KB");
  EXPECT_EQ(SystemInfo::formatBinaryByteCount(8ull << 30), "8.0 GB");
}

}  // namespace
}  // namespace VoxLattice
