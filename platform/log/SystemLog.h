#pragma once
// The system log: one handle per (subsystem, category), written through syslog(3).
//
//   platform::log::SystemLog log("com.example", "Decoder");
//   if (log.isEnabled(platform::log::LogType::error)) log.write(platform::log::LogType::error, "x");
//
// Which types the log collects is a process-wide mask (debug is off by default, as on
// desktop systems whose log drops debug entries unless asked); tests may change it.

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::log {

enum class LogType : std::uint8_t { debug, info, defaultType, error, fault };

class SystemLog {
 public:
  SystemLog(std::string subsystem, std::string category);

  bool isEnabled(LogType type) const;
  // One entry; the message is passed as a single "%s" argument.
  void write(LogType type, std::string_view message) const;

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

 private:
  std::string subsystem_;
  std::string category_;
};

// Process-wide: whether entries of `type` are collected. Thread-safe.
void setTypeEnabled(LogType type, bool enabled);

// Writes all of `bytes` to standard error with as few write(2) calls as the kernel
// allows (one for a line of ordinary length). Returns an empty string on success,
// otherwise the error's description.
std::string writeToStandardError(std::string_view bytes);

// The current local time as "HH:mm:ss.SSS".
std::string currentTimeOfDayMillis();

}  // namespace platform::log
