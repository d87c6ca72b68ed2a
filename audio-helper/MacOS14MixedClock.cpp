#include "audio-helper/MacOS14MixedClock.h"

namespace audiohelper {

double MacOS14MixedClock::relativeSeconds(uint64_t nanoseconds) {
  std::lock_guard lock(mutex_);
  if (!anchorUptimeNanoseconds_) anchorUptimeNanoseconds_ = nanoseconds;
  // Signed: a block stamped before the other source's first one lies before the anchor.
  const int64_t difference = nanoseconds >= *anchorUptimeNanoseconds_
                                 ? static_cast<int64_t>(nanoseconds - *anchorUptimeNanoseconds_)
                                 : -static_cast<int64_t>(*anchorUptimeNanoseconds_ - nanoseconds);
  return static_cast<double>(difference) / 1e9;
}

}  // namespace audiohelper
