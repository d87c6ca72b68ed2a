#pragma once
// The common time axis of the mixed mode: monotonic nanoseconds from either source
// become seconds since the first time either source reported.
//
//   MacOS14MixedClock clock;
//   clock.relativeSeconds(5'000'000'000);   // 0.0 (the anchor)
//   clock.relativeSeconds(5'250'000'000);   // 0.25
//   clock.relativeSeconds(4'900'000'000);   // -0.1: before the anchor, negative

#include <cstdint>
#include <mutex>
#include <optional>

namespace audiohelper {

class MacOS14MixedClock {
 public:
  double relativeSeconds(uint64_t nanoseconds);

 private:
  std::mutex mutex_;  // makes anchoring and subtraction one step
  std::optional<uint64_t> anchorUptimeNanoseconds_;
};

}  // namespace audiohelper
