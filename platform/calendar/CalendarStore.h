#pragma once
// The user's calendars, read from iCalendar files in one folder: every "*.ics" file in
// the folder itself and in its immediate sub-folders. By default that is the folder
// where the desktop's calendar application keeps its local calendars, one
// "calendar.ics" per sub-folder of $XDG_DATA_HOME/evolution/calendar.
//
//   platform::desktop::CalendarStore store(CalendarStore::defaultFolder());
//   auto events = store.events(now - 1h, now + 48h);   // recurring events expanded
//   store.setChangeHandler([] { ... });                // inotify, on the store's thread
//
// A calendar file larger than kMaxCalendarFileBytes, or not a regular file, is skipped
// with a warning; recurring events of one file are expanded for at most
// kMaxExpansionTime (later occurrences are left out with a warning).
//
// Access states: a readable folder is full access; no folder is not determined; a
// permission error on the folder or one of its calendars is denied. There is no prompt
// to answer, so a request for access only reports the state.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/calendar/CalendarEventStore.h"

namespace platform::desktop {

class CalendarStore final : public CalendarEventStore {
 public:
  // Receives one line per problem met while reading (a damaged or unreadable file).
  using WarningHandler = std::function<void(const std::string&)>;

  static constexpr std::size_t kMaxCalendarFileBytes = std::size_t{16} << 20;
  static constexpr std::chrono::milliseconds kMaxExpansionTime{2000};

  explicit CalendarStore(std::filesystem::path folder, WarningHandler warning = {});
  ~CalendarStore() override;  // stops watching
  CalendarStore(const CalendarStore&) = delete;
  CalendarStore& operator=(const CalendarStore&) = delete;

  // $XDG_DATA_HOME/evolution/calendar, with XDG_DATA_HOME defaulting to
  // $HOME/.local/share.
  static std::filesystem::path defaultFolder();
  // The access state for the outcome of opening the folder: 0 when it opened, else the
  // errno value.
  static CalendarAuthorizationStatus statusForError(int error);

  CalendarAuthorizationStatus authorizationStatus() const override;
  bool requestFullAccessToEvents() override;
  std::vector<CalendarEvent> events(std::chrono::system_clock::time_point start,
                                    std::chrono::system_clock::time_point end) override;
  // Not to be called from inside the handler, nor from two threads at once.
  void setChangeHandler(std::function<void()> handler) override;
  // For a stop: a read in progress on another thread ends early (with the events found
  // so far), and every later read gives no events. Safe from any thread.
  void interrupt() { interrupted_.store(true); }

  const std::filesystem::path& folder() const { return folder_; }
  // The calendar files the store reads, in name order.
  std::vector<std::filesystem::path> calendarFiles() const;

 private:
  void watch(const std::stop_token& stop, int stopFd);
  void warn(const std::string& message) const;

  std::filesystem::path folder_;
  WarningHandler warning_;
  std::atomic<bool> interrupted_{false};
  std::mutex handlerMutex_;  // guards handler_; held while it runs
  std::function<void()> handler_;
  int stopFd_ = -1;  // eventfd that wakes the watcher to stop
  std::jthread watcher_;
};

}  // namespace platform::desktop
