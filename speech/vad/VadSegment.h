#pragma once
// One speech segment of a recording, in seconds (end exclusive).

#include <cstdint>

namespace VoxLattice {

struct VadSegment {
  double startTime = 0.0;
  double endTime = 0.0;

  double duration() const { return endTime - startTime; }
  // Seconds times the rate, truncated toward zero.
  std::int64_t startSample(double sampleRate = 16000.0) const {
    return static_cast<std::int64_t>(startTime * sampleRate);
  }
  std::int64_t endSample(double sampleRate = 16000.0) const { return static_cast<std::int64_t>(endTime * sampleRate); }
  std::int64_t sampleCount(double sampleRate = 16000.0) const {
    return endSample(sampleRate) - startSample(sampleRate);
  }

  bool operator==(const VadSegment&) const = default;
};

}  // namespace VoxLattice
