/*
 * Reads CLOCK_MONOTONIC and folds seconds and nanoseconds into one 64-bit nanosecond count.
 */
#include "platform/capture/CaptureBuffer.h"

#include <time.h>

namespace platform::capture {

uint64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace platform::capture
