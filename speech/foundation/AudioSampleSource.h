#pragma once
// Random access to the samples of one recording without holding it as one array:
// a sample count and a copy of any range into the caller's buffer.
//
//   std::vector<float> chunk(240000, 0.0f);            // zero padding is the caller's
//   source.copySamples(chunk.data(), start, 240000);   // copies min(count, n - start)
//
// Range rules, the same for every source (n = sampleCount()): nothing is written when
// count <= 0 or n == 0 or offset >= n; a negative offset counts as 0 (the count is not
// reduced); otherwise min(count, n - offset) samples from `offset` go to destination
// elements 0, 1, ...; the elements after them are left as they were. The destination
// holds at least `count` floats. Sources are immutable: copies may run on many threads.

#include <cstdint>

namespace VoxLattice {

class AudioSampleSource {
 public:
  virtual ~AudioSampleSource() = default;

  virtual std::int64_t sampleCount() const = 0;
  virtual void copySamples(float* destination, std::int64_t offset, std::int64_t count) const = 0;

 protected:
  // The shared range rules over `n` contiguous samples.
  static void copyRange(const float* samples, std::int64_t n, float* destination, std::int64_t offset,
                        std::int64_t count);
};

}  // namespace VoxLattice
