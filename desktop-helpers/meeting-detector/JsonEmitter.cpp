/*
 * Builds each detector event as an ordered JSON object, so "type" comes first and fields keep the
 * order written. Each event is stamped from the injected clock and passed to the JSON line emitter
 * for the given descriptor.
 */
#include "desktop-helpers/meeting-detector/JsonEmitter.h"

#include <ctime>
#include <nlohmann/json.hpp>

namespace QuorvalenMeetingDetector {

JsonEmitter::JsonEmitter(int fd, WallClock now) : core_("quorvalen.meetingdetector.emit", fd), now_(std::move(now)) {}

std::string JsonEmitter::formatTime(std::chrono::system_clock::time_point time) {
  // Floors to whole seconds, so 13:42:21.9 prints as 13:42:21 instead of rounding up.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

void JsonEmitter::ready() { core_.emit({{"type", "ready"}}); }

void JsonEmitter::meetingDetected(const std::string& owner) {
  nlohmann::ordered_json event;
  event["type"] = "meeting_detected";
  event["owner"] = owner;
  event["detected_at"] = formatTime(now_());
  core_.emit(event);
}

void JsonEmitter::meetingEnded(const std::string& owner) {
  nlohmann::ordered_json event;
  event["type"] = "meeting_ended";
  event["owner"] = owner;
  event["ended_at"] = formatTime(now_());
  core_.emit(event);
}

void JsonEmitter::heartbeat(double pollDurationMilliseconds, bool inMeeting, std::int64_t candidateCount) {
  nlohmann::ordered_json event;
  event["type"] = "heartbeat";
  event["at"] = formatTime(now_());
  event["poll_duration_ms"] = pollDurationMilliseconds;
  event["in_meeting"] = inMeeting;
  event["candidate_count"] = candidateCount;
  core_.emit(event);
}

void debugLog(const std::string& message) {
  // Prefix, message and newline are joined first and handed over in a single writeFully call.
  platform::concurrency::writeFully(STDERR_FILENO, "[meeting-detector-helper] " + message + "\n");
}

}  // namespace QuorvalenMeetingDetector
