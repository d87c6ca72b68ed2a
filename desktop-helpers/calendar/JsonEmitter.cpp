/*
 * Writes the helper's events as ordered_json, so the keys appear in insertion order, and passes
 * them to the line writer bound to the descriptor given at construction. notification cleans the
 * calendar-sourced fields with validUtf8 and stamps fired_at from the injected clock when it is
 * called. debugLog writes the diagnostic lines to standard error.
 */
#include "desktop-helpers/calendar/JsonEmitter.h"

#include <ctime>
#include <nlohmann/json.hpp>

namespace QuorvalenCalendarHelper {
namespace {

// Calendar files may hold text that is not valid UTF-8; the line writer drops such an
// object whole, so a reminder would be lost. Invalid bytes become U+FFFD instead.
std::string validUtf8(const std::string& text) {
  // dump with the replace handler turns invalid bytes into U+FFFD inside a quoted JSON string, and
  // parse reads that string back as plain text. Because ensure_ascii is false, valid non-ASCII
  // text stays as it is.
  const std::string quoted = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(quoted).get<std::string>();
}

}  // namespace

JsonEmitter::JsonEmitter(int fd, WallClock now) : core_("quorvalen.calendarhelper.emit", fd), now_(std::move(now)) {}

std::string JsonEmitter::formatTime(std::chrono::system_clock::time_point time) {
  // Flooring first rounds times before the epoch down. A time half a second before it becomes -1,
  // not 0.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // The output is 20 characters for a four-digit year, so 40 bytes leaves room to spare.
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

void JsonEmitter::ready() { core_.emit({{"type", "ready"}}); }

void JsonEmitter::error(const std::string& message, bool retryable) {
  nlohmann::ordered_json event;
  event["type"] = "error";
  event["message"] = message;
  event["retryable"] = retryable;
  core_.emit(event);
}

void JsonEmitter::notification(const std::string& kind, const std::string& reason, const std::string& eventID,
                               const std::string& summary, std::chrono::system_clock::time_point scheduledAt) {
  nlohmann::ordered_json event;
  event["type"] = "notification";
  event["kind"] = kind;
  event["reason"] = reason;
  event["event_id"] = validUtf8(eventID);
  event["summary"] = validUtf8(summary);
  event["scheduled_at"] = formatTime(scheduledAt);
  // The clock is read at emit time, not when the event is scheduled.
  event["fired_at"] = formatTime(now_());
  core_.emit(event);
}

void debugLog(const std::string& message) {
  // The prefix, message and newline are built into one string and passed in a single call.
  platform::concurrency::writeFully(STDERR_FILENO, "[calendar-helper] " + message + "\n");
}

}  // namespace QuorvalenCalendarHelper
