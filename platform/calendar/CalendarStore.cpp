/*
 * Serves calendar events from iCalendar files in one folder and its direct sub-folders, and
 * reports changes to them. The access state comes from stat and access checks on the folder and on
 * each file; events() lists the files, reads each under a size cap and expands it with a deadline
 * and the interrupt flag. setChangeHandler starts or stops a watcher thread that follows the
 * folders with inotify, is woken for stopping through an eventfd, and calls the handler under the
 * same mutex that setChangeHandler takes to replace it.
 */
#include "platform/calendar/CalendarStore.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>

#include "platform/calendar/internal/ICalendarEvents.h"
#include "platform/files/RegularFile.h"

namespace platform::desktop {
namespace {

namespace fs = std::filesystem;

// Needs something before the suffix: ".ics" alone is not a calendar name, "a.ics" is, and the
// match is case-sensitive.
bool isCalendarName(std::string_view name) { return name.size() > 4 && name.substr(name.size() - 4) == ".ics"; }

bool isCalendarFile(const fs::directory_entry& entry) {
  std::error_code error;
  // The error overload keeps a vanished or unreadable entry from throwing; such an entry just
  // counts as not a calendar file.
  return entry.is_regular_file(error) && isCalendarName(entry.path().filename().string());
}

// Files being written and renamed into place, folders made and removed, and the folder
// itself going away; a plain modification is seen when the writer closes the file.
constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Calls `visit` for each entry of `folder`; a folder that cannot be read, or stops
// being readable half-way (removed meanwhile), simply ends the walk.
template <typename Visit>
void forEachEntry(const fs::path& folder, Visit visit) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) visit(*it);
}

// How often the watcher looks for a folder that is missing (or was removed).
constexpr int kMissingFolderRetryMilliseconds = 2000;

}  // namespace

CalendarStore::CalendarStore(fs::path folder, WarningHandler warning)
    : folder_(std::move(folder)), warning_(std::move(warning)) {}

// Stops the watcher thread and closes its eventfd while the members that thread uses still exist.
CalendarStore::~CalendarStore() { setChangeHandler({}); }

fs::path CalendarStore::defaultFolder() {
  fs::path dataHome;
  const char* xdgDataHome = std::getenv("XDG_DATA_HOME");
  // A relative or unset XDG_DATA_HOME is ignored; with HOME also unset, the result is the relative
  // path ".local/share/evolution/calendar".
  if (xdgDataHome != nullptr && fs::path(xdgDataHome).is_absolute()) {
    dataHome = xdgDataHome;
  } else {
    const char* home = std::getenv("HOME");
    dataHome = fs::path(home != nullptr ? home : "") / ".local" / "share";
  }
  return dataHome / "evolution" / "calendar";
}

// 0 means the folder could be read; a missing folder or a non-folder in the path counts as not yet
// set up, and any other error, such as EACCES, as denied.
CalendarAuthorizationStatus CalendarStore::statusForError(int error) {
  switch (error) {
    case 0: return CalendarAuthorizationStatus::fullAccess;
    case ENOENT:
    case ENOTDIR: return CalendarAuthorizationStatus::notDetermined;
    default: return CalendarAuthorizationStatus::denied;
  }
}

CalendarAuthorizationStatus CalendarStore::authorizationStatus() const {
  struct stat info {};
  if (::stat(folder_.c_str(), &info) != 0) return statusForError(errno);
  if (!S_ISDIR(info.st_mode)) return statusForError(ENOTDIR);
  if (::access(folder_.c_str(), R_OK | X_OK) != 0) return statusForError(errno);
  // Only a permission error counts against access; a file failing for another reason, such as
  // ENOENT after a removal, is passed over.
  for (const fs::path& file : calendarFiles()) {
    if (::access(file.c_str(), R_OK) != 0 && (errno == EACCES || errno == EPERM)) {
      return CalendarAuthorizationStatus::denied;
    }
  }
  return CalendarAuthorizationStatus::fullAccess;
}

bool CalendarStore::requestFullAccessToEvents() {
  // Nothing is asked of anyone: the request only reports whether the files can already be read.
  return authorizationStatus() == CalendarAuthorizationStatus::fullAccess;
}

// Searches two levels only, the folder itself and its direct sub-folders; deeper folders are not
// searched.
std::vector<fs::path> CalendarStore::calendarFiles() const {
  std::vector<fs::path> files;
  forEachEntry(folder_, [&](const fs::directory_entry& entry) {
    if (isCalendarFile(entry)) {
      files.push_back(entry.path());
      return;
    }
    std::error_code kindError;
    if (!entry.is_directory(kindError)) return;
    forEachEntry(entry.path(), [&](const fs::directory_entry& child) {
      if (isCalendarFile(child)) files.push_back(child.path());
    });
  });
  // Sorted, so files are read in the same order on every call.
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<CalendarEvent> CalendarStore::events(std::chrono::system_clock::time_point start,
                                                 std::chrono::system_clock::time_point end) {
  std::vector<CalendarEvent> found;
  for (const fs::path& file : calendarFiles()) {
    // A set interrupt flag ends the scan between files; the same flag is also handed to the
    // expansion through the limits.
    if (interrupted_.load()) break;
    std::string text;
    try {
      text = platform::files::readRegularFile(file, kMaxCalendarFileBytes);
    } catch (const platform::files::FileReadError& error) {
      warn("skipping a calendar: " + std::string(error.what()));
      continue;
    }
    std::vector<std::string> problems;
    const internal::ExpansionLimits limits{std::chrono::steady_clock::now() + kMaxExpansionTime, &interrupted_};
    std::vector<CalendarEvent> events = internal::eventsInICalendarText(text, start, end, problems, limits);
    for (const std::string& problem : problems) warn("calendar " + file.string() + ": " + problem);
    found.insert(found.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
  }
  return found;
}

void CalendarStore::warn(const std::string& message) const {
  if (warning_) warning_(message);
}

void CalendarStore::setChangeHandler(std::function<void()> handler) {
  const bool watching = static_cast<bool>(handler);
  {
    std::lock_guard lock(handlerMutex_);
    // Replaced under the lock, so a handler call in progress finishes first and the old handler
    // cannot run once this returns.
    handler_ = std::move(handler);
  }
  // Only the first non-empty handler starts a thread; later ones just replace the callable the
  // running watcher calls.
  if (watching && !watcher_.joinable()) {
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    watcher_ = std::jthread([this, fd = stopFd_](const std::stop_token& stop) { watch(stop, fd); });
  } else if (!watching && watcher_.joinable()) {
    watcher_.request_stop();
    const std::uint64_t one = 1;
    // The write wakes a poll that may have no time-out; the stop request alone would leave the
    // thread blocked in poll.
    while (::write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    watcher_.join();
    ::close(stopFd_);
    stopFd_ = -1;
  }
}

// Watches the folder and each of its sub-folders, and calls the handler once per batch
// of notices that touch a calendar file or a sub-folder.
void CalendarStore::watch(const std::stop_token& stop, int stopFd) {
  // Non-blocking, so the read loop below drains every queued event and ends when read fails with
  // nothing left.
  const int inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify < 0) {
    warn(std::string("cannot watch calendars for changes: ") + std::strerror(errno));
    return;
  }
  int rootWatch = -1;
  std::map<int, std::string> subfolderWatches;  // watch descriptor -> sub-folder name

  auto watchSubfolder = [&](const std::string& name) {
    const int wd = inotify_add_watch(inotify, (folder_ / name).c_str(), kFolderEvents);
    if (wd >= 0) subfolderWatches[wd] = name;
  };
  auto watchAll = [&] {
    rootWatch = inotify_add_watch(inotify, folder_.c_str(), kFolderEvents);
    if (rootWatch < 0) return false;
    forEachEntry(folder_, [&](const fs::directory_entry& entry) {
      std::error_code kindError;
      if (entry.is_directory(kindError)) watchSubfolder(entry.path().filename().string());
    });
    return true;
  };
  auto forgetAll = [&] {
    for (const auto& [wd, name] : subfolderWatches) inotify_rm_watch(inotify, wd);
    subfolderWatches.clear();
    if (rootWatch >= 0) inotify_rm_watch(inotify, rootWatch);
    rootWatch = -1;
  };
  auto notify = [&] {
    std::lock_guard lock(handlerMutex_);
    if (handler_ && !stop.stop_requested()) handler_();
  };

  watchAll();
  alignas(inotify_event) char buffer[16 * 1024];
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{stopFd, POLLIN, 0}, {inotify, POLLIN, 0}};
    // Without a root watch the poll times out every 2 s to look for the folder again; otherwise it
    // waits on both descriptors indefinitely.
    const int ready = ::poll(fds, 2, rootWatch < 0 ? kMissingFolderRetryMilliseconds : -1);
    if (ready < 0) continue;
    if (stop.stop_requested()) break;
    if (ready == 0) {
      // The folder was missing: it may have come (back).
      if (watchAll()) notify();
      continue;
    }
    if (!(fds[1].revents & POLLIN)) continue;

    bool changed = false;
    bool folderGone = false;
    for (;;) {
      const ssize_t length = ::read(inotify, buffer, sizeof buffer);
      if (length <= 0) break;
      for (ssize_t offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        // Each record is a header followed by len name bytes, padding included, so the offset
        // advances by both.
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        const std::string name = event->len > 0 ? std::string(event->name) : std::string();
        const bool isFolder = (event->mask & IN_ISDIR) != 0;
        if (event->mask & IN_Q_OVERFLOW) {
          changed = true;
        } else if (event->wd == rootWatch) {
          // The folder is treated as gone, and every watch is rebuilt by the retry poll, for all
          // three of these notices.
          if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
            folderGone = true;
            changed = true;
          } else if (isFolder) {
            if (event->mask & (IN_CREATE | IN_MOVED_TO)) watchSubfolder(name);
            if (event->mask & IN_MOVED_FROM) {
              // A folder moved away keeps its watch; drop it.
              std::erase_if(subfolderWatches, [&](const auto& entry) {
                if (entry.second != name) return false;
                inotify_rm_watch(inotify, entry.first);
                return true;
              });
            }
            changed = true;
          } else if (isCalendarName(name)) {
            changed = true;
          }
        } else if (event->mask & IN_IGNORED) {
          // The kernel has dropped this sub-folder watch; forgetting its name keeps forgetAll from
          // removing it again.
          subfolderWatches.erase(event->wd);
        } else if (!isFolder && isCalendarName(name)) {
          changed = true;
        }
      }
    }
    // With rootWatch at -1, the next poll uses the retry time-out, and watchAll then rebuilds the
    // root and sub-folder watches.
    if (folderGone) forgetAll();
    if (changed) notify();
  }
  forgetAll();
  ::close(inotify);
}

}  // namespace platform::desktop
