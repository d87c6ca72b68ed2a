// quorvalen-calendar-helper: writes a reminder when each timed calendar event starts
// and when it ends. No arguments; runs until SIGINT or SIGTERM (exit code 0). When
// calendar access cannot be had it writes one `error` event and exits with 1.

#include <unistd.h>

#include <exception>
#include <thread>

#include "desktop-helpers/calendar/CalendarRuntime.h"
#include "platform/calendar/CalendarStore.h"
#include "platform/concurrency/SerialTimerQueue.h"
#include "platform/concurrency/StopSignals.h"

int main() {
  namespace StopSignals = platform::concurrency::StopSignals;
  using namespace QuorvalenCalendarHelper;
  StopSignals::block();

  const std::filesystem::path folder = CalendarRuntime::calendarFolder();
  platform::concurrency::SerialTimerQueue mainQueue("quorvalen.calendarhelper.main");
  platform::desktop::CalendarStore store(folder, [](const std::string& line) { debugLog(line); });
  JsonEmitter emitter;
  CalendarRuntime runtime(store, mainQueue, emitter, DeliveredReminders::atDefaultPath());
  mainQueue.setWallClockChangeHandler([&runtime] { runtime.wallClockChanged(); });

  // Start-up runs beside the signal wait, so that a signal during it still stops the
  // program at once. The process ends with _exit on both paths: the other thread may
  // still be running.
  std::jthread startup([&] {
    std::string message;
    try {
      runtime.start();
      return;
    } catch (const HelperError& error) {
      message = error.message();
    } catch (const std::exception& error) {
      message = error.what();
    }
    debugLog("cannot start with the calendars in " + folder.string() + ": " + message);
    JsonEmitter().error(message, false);
    _exit(1);
  });
  StopSignals::wait();
  // A rebuild that is reading the calendars ends early, so the stop need not wait for it.
  store.interrupt();
  runtime.stop();
  _exit(0);
}
