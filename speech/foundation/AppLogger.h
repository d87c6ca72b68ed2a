#pragma once
// The speech package's logger: one value per type, made for that type's category.
//
//   const VoxLattice::AppLogger logger{"AudioConverter"};
//   logger.warning("sample rate " + std::to_string(rate) + " is not supported");
//
// Every entry goes to the system log under the package's subsystem. Warnings, errors
// and faults are also written synchronously to standard error as one line:
//   [14:03:07.125] [WARN] [VoxLattice.AudioConverter] message text

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log/SystemLog.h"

namespace VoxLattice {

class AppLogger {
 public:
  enum class Level : std::uint8_t { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

  // A level from its raw value; absent outside 0...5.
  static std::optional<Level> levelFromRawValue(int rawValue);
  // "DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FAULT".
  static std::string_view levelName(Level level);

  // The subsystem new loggers take when made with a category alone. Set it only while
  // no logger is being made.
  static std::string defaultSubsystem();
  static void setDefaultSubsystem(std::string subsystem);

  explicit AppLogger(std::string category);
  AppLogger(std::string subsystem, std::string category);

  void debug(std::string_view message) const;
  void info(std::string_view message) const;
  void notice(std::string_view message) const;
  void warning(std::string_view message) const;
  void error(std::string_view message) const;
  void fault(std::string_view message) const;

  const std::string& subsystem() const { return osLogger_.subsystem(); }
  const std::string& category() const { return osLogger_.category(); }

  // The standard-error line of one mirrored entry, with its line feed.
  static std::string consoleLine(Level level, std::string_view category, std::string_view message);

 private:
  void log(Level level, std::string_view message) const;
  static void logToConsoleSynchronously(Level level, std::string_view category, std::string_view message);

  platform::log::SystemLog osLogger_;
};

}  // namespace VoxLattice
