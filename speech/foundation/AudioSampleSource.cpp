/*
 * Applies the shared range rules to one contiguous array, so a source holding its samples in
 * memory needs only this call.
 */
#include "speech/foundation/AudioSampleSource.h"

#include <algorithm>
#include <cstring>

namespace VoxLattice {

void AudioSampleSource::copyRange(const float* samples, std::int64_t n, float* destination, std::int64_t offset,
                                  std::int64_t count) {
  if (count <= 0 || n == 0) return;
  offset = std::max<std::int64_t>(offset, 0);
  if (offset >= n) return;
  const std::int64_t copied = std::min(count, n - offset);
  // std::memmove allows the destination to overlap the source.
  std::memmove(destination, samples + offset, static_cast<std::size_t>(copied) * sizeof(float));
}

}  // namespace VoxLattice
