/*
 * Keeps a record of delivered reminder keys, each with the time it was delivered, in a JSON file
 * whose location comes from XDG_STATE_HOME or HOME. load reads the whole file and falls back to an
 * empty map when the file is missing, unreadable or the wrong shape, and it logs through debugLog
 * in every case except a missing file. save turns the map into whole seconds, writes it to a
 * temporary file in the same folder, syncs that file and renames it over the target. Callers load
 * once, change the map and give the whole map back to save; the object holds only the path.
 */
#include "desktop-helpers/calendar/DeliveredReminders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "desktop-helpers/calendar/JsonEmitter.h"
#include "platform/jsonlines/JsonLineEmitter.h"

namespace QuorvalenCalendarHelper {
namespace {

namespace fs = std::filesystem;

}  // namespace

DeliveredReminders::DeliveredReminders(fs::path file) : file_(std::move(file)) {}

std::optional<DeliveredReminders> DeliveredReminders::atDefaultPath() {
  fs::path stateHome;
  const char* xdgStateHome = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  // A relative XDG_STATE_HOME is ignored and HOME is used instead. For example, with
  // XDG_STATE_HOME="relative" and HOME="/h" the file is
  // /h/.local/state/quorvalen/calendar-helper/delivered-reminders.json. An empty or unset HOME
  // gives no path at all.
  if (xdgStateHome != nullptr && fs::path(xdgStateHome).is_absolute()) {
    stateHome = xdgStateHome;
  } else if (home != nullptr && *home != '\0') {
    stateHome = fs::path(home) / ".local" / "state";
  } else {
    return std::nullopt;
  }
  return DeliveredReminders(stateHome / "quorvalen" / "calendar-helper" / "delivered-reminders.json");
}

std::map<std::string, DeliveredReminders::TimePoint> DeliveredReminders::load() const {
  std::map<std::string, TimePoint> delivered;
  std::ifstream in(file_, std::ios::binary);
  // A missing file is the normal first start, so only other failures, such as a permission error,
  // produce a log line.
  if (!in) {
    if (errno != ENOENT) debugLog("cannot read " + file_.string() + ": " + std::strerror(errno) + "; ignoring it");
    return delivered;
  }
  std::ostringstream text;
  text << in.rdbuf();
  // Parsing with exceptions off returns a discarded value for empty or broken text. That value is
  // not an object, so it ends up in damaged() below.
  const nlohmann::json document = nlohmann::json::parse(text.str(), nullptr, false);
  const auto damaged = [&] {
    debugLog("ignoring damaged state file " + file_.string());
    return std::map<std::string, TimePoint>{};
  };
  if (!document.is_object() || !document.contains("delivered") || !document["delivered"].is_object()) {
    return damaged();
  }
  for (const auto& [key, seconds] : document["delivered"].items()) {
    // A single non-integer value, such as 1.5 or a string, discards the whole file. damaged()
    // returns a fresh empty map, not the entries gathered so far.
    if (!seconds.is_number_integer()) return damaged();
    delivered.emplace(key, TimePoint(std::chrono::seconds(seconds.get<std::int64_t>())));
  }
  return delivered;
}

bool DeliveredReminders::save(const std::map<std::string, TimePoint>& delivered) const {
  nlohmann::json entries = nlohmann::json::object();
  for (const auto& [key, time] : delivered) {
    // duration_cast truncates to whole seconds, so a time 1.9 s after a whole second is stored as
    // that second and loads back without the fraction.
    entries[key] = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  }
  // Keys come from calendar data; a key that is not valid UTF-8 is written with U+FFFD,
  // which can only make it miss on the next start, never fail the write.
  const std::string text =
      nlohmann::json{{"delivered", entries}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

  const auto fail = [&](const std::string& what) {
    debugLog("cannot save " + file_.string() + ": " + what);
    return false;
  };
  std::error_code error;
  // This creates any missing parent folders. It fails when a path component is an existing regular
  // file, and save then returns false.
  fs::create_directories(file_.parent_path(), error);
  if (error) return fail(error.message());

  // Written beside the file and renamed over it: a reader sees the old file or the new
  // one, never half of one.
  std::string temporary = (file_.parent_path() / ("." + file_.filename().string() + ".XXXXXX")).string();
  // mkstemp replaces the XXXXXX in place, which is why temporary is a mutable string. The leading
  // dot keeps the file hidden next to its target.
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return fail(std::strerror(errno));
  // The fsync comes before the rename, so the new name never points at content that has not
  // reached the disk.
  const bool written = platform::concurrency::writeFully(fd, text) && ::fsync(fd) == 0;
  // errno is kept here because close could overwrite it before the message is built.
  const int savedErrno = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temporary.c_str());
    return fail(std::strerror(savedErrno));
  }
  // The temporary file sits in the same folder so that rename replaces the target in one step on
  // the same file system.
  if (::rename(temporary.c_str(), file_.c_str()) != 0) {
    const int renameErrno = errno;
    ::unlink(temporary.c_str());
    return fail(std::strerror(renameErrno));
  }
  return true;
}

}  // namespace QuorvalenCalendarHelper
