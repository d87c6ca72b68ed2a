/*
 * Routes entries from six logger levels onto system-log types. Each entry is written to the system
 * log when that type is enabled there. Warnings, errors and faults are also written straight to
 * standard error, whatever the system log allows. If the standard-error write fails, that failure
 * is reported on standard output instead. A process-wide default subsystem lives in one unlocked
 * static string; a logger made with a category alone copies it at construction.
 */
#include "speech/foundation/AppLogger.h"

#include <cstdio>
#include <mutex>

namespace VoxLattice {
namespace {

using platform::log::LogType;

// A function-local static is built on first use. A logger made during another file's static
// initialisation therefore still finds it ready. Reads and writes of it are not locked.
std::string& defaultSubsystemStorage() {
  static std::string value = "com.orvellan";
  return value;
}

// Warning and error share the system log's error type. Their difference survives only in the
// console line's level name.
LogType logTypeOf(AppLogger::Level level) {
  switch (level) {
    case AppLogger::Level::debug: return LogType::debug;
    case AppLogger::Level::info: return LogType::info;
    case AppLogger::Level::notice: return LogType::defaultType;
    case AppLogger::Level::warning:
    case AppLogger::Level::error: return LogType::error;
    case AppLogger::Level::fault: return LogType::fault;
  }
  // Reached only by a value outside the six enumerators.
  return LogType::defaultType;
}

}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int rawValue) {
  // Values 0 to 5 are exactly the enumerators, so the cast always yields a named level.
  if (rawValue < 0 || rawValue > 5) return std::nullopt;
  return static_cast<Level>(rawValue);
}

std::string_view AppLogger::levelName(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::notice: return "NOTICE";
    case Level::warning: return "WARN";
    case Level::error: return "ERROR";
    case Level::fault: return "FAULT";
  }
  return "NOTICE";
}

std::string AppLogger::defaultSubsystem() { return defaultSubsystemStorage(); }

void AppLogger::setDefaultSubsystem(std::string subsystem) { defaultSubsystemStorage() = std::move(subsystem); }

// The default subsystem is copied here. A later setDefaultSubsystem does not change loggers that
// already exist.
AppLogger::AppLogger(std::string category) : osLogger_(defaultSubsystem(), std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : osLogger_(std::move(subsystem), std::move(category)) {}

void AppLogger::debug(std::string_view message) const { log(Level::debug, message); }
void AppLogger::info(std::string_view message) const { log(Level::info, message); }
void AppLogger::notice(std::string_view message) const { log(Level::notice, message); }
void AppLogger::warning(std::string_view message) const { log(Level::warning, message); }
void AppLogger::error(std::string_view message) const { log(Level::error, message); }
void AppLogger::fault(std::string_view message) const { log(Level::fault, message); }

void AppLogger::log(Level level, std::string_view message) const {
  const LogType type = logTypeOf(level);
  if (osLogger_.isEnabled(type)) osLogger_.write(type, message);
  // The comparison relies on the enumerator order (warning 3, error 4, fault 5). It runs
  // independently of isEnabled, so the mirror still happens when the system log drops the type.
  if (level >= Level::warning) logToConsoleSynchronously(level, category(), message);
}

std::string AppLogger::consoleLine(Level level, std::string_view category, std::string_view message) {
  std::string line;
  // The fixed parts take 39 characters: brackets, a 12-character time, a level name of at most 6
  // characters, the "VoxLattice." prefix and the line feed. Reserving 40 avoids a reallocation.
  line.reserve(40 + category.size() + message.size());
  line += '[';
  line += platform::log::currentTimeOfDayMillis();
  line += "] [";
  line += levelName(level);
  line += "] [VoxLattice.";
  line += category;
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

void AppLogger::logToConsoleSynchronously(Level level, std::string_view category, std::string_view message) {
  // Returns a description of the failure, empty on success.
  const std::string failure = platform::log::writeToStandardError(consoleLine(level, category, message));
  if (!failure.empty()) {
    std::string report = "Failed to write to stderr: " + failure + "\n";
    // The report goes to stdout and is flushed at once, so it is not lost in buffering.
    std::fwrite(report.data(), 1, report.size(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace VoxLattice
