#pragma once
// One block of captured audio as a record stream delivers it: interleaved frames in
// the stream's own encoding, rate and channel count, with the monotonic time of its
// first frame.
//
//   stream callbacks: onBuffer = [](const CaptureBuffer& b) { use(b.bytes, b.channels); }

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace platform::capture {

enum class SampleEncoding {
  float32,  // native-endian IEEE float, nominally -1..1
  int16,    // native-endian signed 16-bit
  int24,    // packed 24-bit (listed so callers can refuse it)
  float64,
};

struct CaptureBuffer {
  std::span<const std::byte> bytes;
  SampleEncoding encoding = SampleEncoding::float32;
  uint32_t channels = 1;
  double sampleRate = 0.0;
  // CLOCK_MONOTONIC nanoseconds of the first frame; absent when unknown.
  std::optional<uint64_t> hostTimeNanoseconds;
};

// CLOCK_MONOTONIC now, in nanoseconds: the clock of every capture time stamp.
uint64_t monotonicNanoseconds();

}  // namespace platform::capture
