/*
 * Writes entries to syslog(3) through handles named by subsystem and category, and filters them by
 * a process-wide atomic bitmask indexed by LogType. The first write opens the syslog connection,
 * exactly once across threads. Two helpers stand apart from the handles: one writes raw bytes to
 * standard error until all are written, and one formats the local time of day with milliseconds.
 */
#include "platform/log/SystemLog.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace platform::log {
namespace {

// Bit per LogType; everything but debug is collected by default.
std::atomic<unsigned> gEnabledMask{0b11110};

// Maps each LogType to a syslog priority. A value outside the enum falls back to LOG_NOTICE, the
// same priority as defaultType.
int priorityOf(LogType type) {
  switch (type) {
    case LogType::debug: return LOG_DEBUG;
    case LogType::info: return LOG_INFO;
    case LogType::defaultType: return LOG_NOTICE;
    case LogType::error: return LOG_ERR;
    case LogType::fault: return LOG_CRIT;
  }
  return LOG_NOTICE;
}

// call_once makes concurrent first writers share a single openlog() call.
void openOnce() {
  static std::once_flag once;
  // LOG_NDELAY is left out: the socket is opened on the first entry.
  std::call_once(once, [] { openlog(nullptr, LOG_PID, LOG_USER); });
}

}  // namespace

SystemLog::SystemLog(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

bool SystemLog::isEnabled(LogType type) const {
  // Shifts the mask right by the enum value and tests the low bit. For error (3), 0b11110 >> 3 is
  // 0b11, so it is enabled. For debug (0), the low bit is 0, so it is not.
  return (gEnabledMask.load(std::memory_order_relaxed) >> static_cast<unsigned>(type)) & 1u;
}

void SystemLog::write(LogType type, std::string_view message) const {
  openOnce();
  // The entry reads "subsystem [category] message". Passing it as the "%s" argument keeps any '%'
  // in the message from being read as a format directive.
  syslog(priorityOf(type), "%s", (subsystem_ + " [" + category_ + "] " + std::string(message)).c_str());
}

void setTypeEnabled(LogType type, bool enabled) {
  // fetch_or and fetch_and change one bit atomically, so threads toggling different types at the
  // same time do not overwrite each other's bits.
  const unsigned bit = 1u << static_cast<unsigned>(type);
  if (enabled) {
    gEnabledMask.fetch_or(bit);
  } else {
    gEnabledMask.fetch_and(~bit);
  }
}

std::string writeToStandardError(std::string_view bytes) {
  // write(2) may write fewer bytes than asked. The loop drops the written prefix and retries until
  // nothing remains, and it also retries when a signal interrupts the call (EINTR).
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::strerror(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string currentTimeOfDayMillis() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The milliseconds are the epoch count modulo 1000. For example, 1234567 ms gives 567.
  // localtime_r fills a local struct, so no shared static buffer is involved.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  // "HH:mm:ss.SSS" is 12 characters plus the terminator, which fits in 16.
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  return text;
}

}  // namespace platform::log
