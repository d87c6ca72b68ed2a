#pragma once
// The calendar helper's events, one JSON object per line on standard output:
//   {"type":"ready"}
//   {"type":"error","message":"Calendar access denied. ...","retryable":false}
//   {"type":"notification","kind":"start","reason":"start","event_id":"...","summary":"Weekly sync",
//    "scheduled_at":"2026-12-12T10:00:00Z","fired_at":"2026-12-12T10:00:00Z"}
// and `debugLog`, its diagnostic lines on standard error.

#include <chrono>
#include <functional>
#include <string>

#include "platform/jsonlines/JsonLineEmitter.h"

namespace QuorvalenCalendarHelper {

class JsonEmitter {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  explicit JsonEmitter(int fd = STDOUT_FILENO, WallClock now = std::chrono::system_clock::now);

  void ready();
  void error(const std::string& message, bool retryable = true);
  // `fired_at` is the time the line is written.
  void notification(const std::string& kind, const std::string& reason, const std::string& eventID,
                    const std::string& summary, std::chrono::system_clock::time_point scheduledAt);

  // YYYY-MM-DDTHH:MM:SSZ, UTC, whole seconds.
  static std::string formatTime(std::chrono::system_clock::time_point time);

 private:
  platform::concurrency::JsonLineEmitter core_;
  WallClock now_;
};

// "[calendar-helper] " + message, one write to standard error.
void debugLog(const std::string& message);

}  // namespace QuorvalenCalendarHelper
