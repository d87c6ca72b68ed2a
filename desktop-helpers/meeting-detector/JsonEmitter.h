#pragma once
// The meeting detector's events, one JSON object per line on standard output:
//   {"type":"ready"}
//   {"type":"meeting_detected","owner":"Zoom","detected_at":"2026-12-12T13:42:21Z"}
//   {"type":"meeting_ended","owner":"Zoom","ended_at":"..."}
//   {"type":"heartbeat","at":"...","poll_duration_ms":1.25,"in_meeting":true,"candidate_count":1}
// and `debugLog`, its diagnostic lines on standard error.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/jsonlines/JsonLineEmitter.h"

namespace QuorvalenMeetingDetector {

class JsonEmitter {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  explicit JsonEmitter(int fd = STDOUT_FILENO, WallClock now = std::chrono::system_clock::now);

  void ready();
  void meetingDetected(const std::string& owner);
  void meetingEnded(const std::string& owner);
  void heartbeat(double pollDurationMilliseconds, bool inMeeting, std::int64_t candidateCount);

  // YYYY-MM-DDTHH:MM:SSZ, UTC, whole seconds.
  static std::string formatTime(std::chrono::system_clock::time_point time);

 private:
  platform::concurrency::JsonLineEmitter core_;
  WallClock now_;
};

// "[meeting-detector-helper] " + message, one write to standard error.
void debugLog(const std::string& message);

}  // namespace QuorvalenMeetingDetector
