// quorvalen-meeting-detector-helper: reports when a meeting application, or a browser
// showing a meeting page, starts and stops taking audio input. No arguments; runs
// until SIGINT or SIGTERM, then exits 0.

#include <unistd.h>

#include "desktop-helpers/meeting-detector/MeetingDetectorRuntime.h"
#include "platform/concurrency/StopSignals.h"

int main() {
  namespace StopSignals = platform::concurrency::StopSignals;
  StopSignals::block();
  static QuorvalenMeetingDetector::MeetingDetectorRuntime runtime;
  runtime.start();
  StopSignals::wait();
  // The stop is only requested; the process ends at once, without a meeting_ended line.
  runtime.stop();
  _exit(0);
}
