#pragma once
// The reminders already written, kept in a small file so that a restart does not write
// them again: a JSON object {"delivered": {"<key>": <seconds since 1970>, ...}}, replaced
// atomically on every change.
//
//   auto file = DeliveredReminders::atDefaultPath();
//   auto delivered = file ? file->load() : std::map<std::string, TimePoint>{};
//   delivered["start:abc:1797066000"] = now;
//   if (file) file->save(delivered);
//
// A file that cannot be read or is damaged is ignored with a line on standard error;
// one that cannot be written is reported the same way, and reminders go on.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace QuorvalenCalendarHelper {

class DeliveredReminders {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  explicit DeliveredReminders(std::filesystem::path file);

  // $XDG_STATE_HOME/quorvalen/calendar-helper/delivered-reminders.json, with
  // XDG_STATE_HOME defaulting to $HOME/.local/state; none when neither is set.
  static std::optional<DeliveredReminders> atDefaultPath();

  // The delivered keys with the time each was written; empty when there is no file.
  std::map<std::string, TimePoint> load() const;
  // Replaces the file with `delivered` (times kept to whole seconds); false when it
  // cannot be written.
  bool save(const std::map<std::string, TimePoint>& delivered) const;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

}  // namespace QuorvalenCalendarHelper
