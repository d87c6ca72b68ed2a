/*
 * Wraps the scheduler in the access check and the start/stop handshake. start() asks the event
 * store for access off the queue, then creates the scheduler, starts it and writes `ready` inside
 * a mainQueue_.sync block. stop() sets stopped_ and tears the scheduler down through the same
 * queue, so a stop that runs first makes the start block return without creating anything.
 */
#include "desktop-helpers/calendar/CalendarRuntime.h"

#include <cstdlib>

#include "platform/calendar/CalendarStore.h"

namespace QuorvalenCalendarHelper {

using platform::desktop::CalendarAuthorizationStatus;

CalendarRuntime::CalendarRuntime(platform::desktop::CalendarEventStore& eventStore,
                                 platform::concurrency::TimerQueue& mainQueue, JsonEmitter& emitter,
                                 std::optional<DeliveredReminders> deliveredFile)
    : eventStore_(eventStore), mainQueue_(mainQueue), emitter_(emitter), deliveredFile_(std::move(deliveredFile)) {}

// Stopping here cancels the scheduler's timers while the queue and store it refers to still exist.
CalendarRuntime::~CalendarRuntime() { stop(); }

std::filesystem::path CalendarRuntime::calendarFolder() {
  const char* folder = std::getenv(kCalendarFolderVariable);
  // An empty value counts as unset and falls back to the default folder.
  if (folder != nullptr && *folder != '\0') return folder;
  return platform::desktop::CalendarStore::defaultFolder();
}

void CalendarRuntime::start() {
  // A refusal throws before the queue is touched, so nothing, not even `ready`, is written.
  if (!requestCalendarAccess()) throw HelperError::accessRefused();
  // On the main queue, so that a stop from a signal waits for the first plan (or comes
  // first and keeps the scheduler from starting).
  mainQueue_.sync([this] {
    // stopped_ covers a stop that ran first; scheduler_ makes a second start() do nothing.
    if (stopped_ || scheduler_) return;
    scheduler_ = std::make_unique<CalendarScheduler>(eventStore_, emitter_, mainQueue_, deliveredFile_);
    scheduler_->start();
    // Written after start(), so reminders the first rebuild writes within the grace already
    // precede it.
    emitter_.ready();
  });
}

bool CalendarRuntime::requestCalendarAccess() {
  switch (eventStore_.authorizationStatus()) {
    case CalendarAuthorizationStatus::restricted:
    case CalendarAuthorizationStatus::denied: return false;
    case CalendarAuthorizationStatus::fullAccess: return true;
    default: break;
  }
  // The status is read again because the flag alone cannot tell add-only access or an unanswered
  // prompt from a refusal; full access still needs the flag to be true.
  const bool granted = eventStore_.requestFullAccessToEvents();
  switch (eventStore_.authorizationStatus()) {
    case CalendarAuthorizationStatus::fullAccess: return granted;
    case CalendarAuthorizationStatus::writeOnly: throw HelperError::addOnly();
    case CalendarAuthorizationStatus::notDetermined: throw HelperError::unansweredPrompt();
    default: return false;
  }
}

void CalendarRuntime::stop() {
  mainQueue_.sync([this] {
    // Set even with no scheduler yet, so a start whose block has not run creates none.
    stopped_ = true;
    if (scheduler_) scheduler_->stop();
    scheduler_.reset();
  });
}

void CalendarRuntime::wallClockChanged() {
  if (scheduler_) scheduler_->wallClockChanged();
}

}  // namespace QuorvalenCalendarHelper
