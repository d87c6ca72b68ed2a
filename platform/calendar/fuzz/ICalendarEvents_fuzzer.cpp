// libFuzzer target for the iCalendar reader: every input is the text of one calendar
// file. Reading must end (the wall-time bound is short here) with events and problems;
// a crash, a sanitizer report, an exception or a hang (libFuzzer's -timeout) is a
// finding.
//
// Build (clang) and run, from the repository root:
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DVOXL_SANITIZE=ON -DVOXL_BUILD_FUZZERS=ON \
//     -DVOXL_BUILD_TESTS=OFF -DVOXL_BUILD_BENCHMARKS=OFF && cmake --build build/fuzz --target ical_events_fuzzer
//   mkdir -p /tmp/ical-corpus && build/fuzz/bin/ical_events_fuzzer /tmp/ical-corpus platform/calendar/fuzz/seeds \
//     -max_total_time=600 -timeout=10 -rss_limit_mb=3072 -max_len=65536

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/calendar/internal/ICalendarEvents.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "Europe/Berlin", 1);  // floating times in a zone with daylight saving
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Clock = std::chrono::system_clock;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Clock::time_point start = Clock::from_time_t(1797033600);  // 2026-12-12T00:00:00Z
  std::vector<std::string> problems;
  const platform::desktop::internal::ExpansionLimits limits{std::chrono::steady_clock::now() +
                                                            std::chrono::milliseconds(50)};
  const auto events = platform::desktop::internal::eventsInICalendarText(
      text, start - std::chrono::hours(24), start + std::chrono::hours(48), problems, limits);
  for (const auto& event : events) {
    if (!event.startDate || !event.endDate || *event.endDate < *event.startDate) __builtin_trap();
  }
  return 0;
}
