/*
 * Builds the stop-signal helpers on the POSIX signal mask: block() masks SIGINT and SIGTERM for
 * the calling thread, and wait() then takes them synchronously with sigwaitinfo instead of through
 * handlers.
 */
#include "platform/concurrency/StopSignals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

namespace platform::concurrency {
namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void StopSignals::block() {
  const sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int StopSignals::wait() {
  const sigset_t set = stopSet();
  for (;;) {
    const int signal = sigwaitinfo(&set, nullptr);
    if (signal > 0) return signal;
    // Any failure other than an interruption is reported as SIGTERM, so the caller still stops.
    if (errno != EINTR) return SIGTERM;
  }
}

const char* StopSignals::name(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "signal";
  }
}

}  // namespace platform::concurrency
