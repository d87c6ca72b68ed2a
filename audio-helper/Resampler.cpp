/*
 * Resamples one block by linear interpolation and keeps no state between calls, so the output
 * spacing restarts at every block.
 */
#include "audio-helper/Resampler.h"

#include <algorithm>

namespace audiohelper {

std::vector<float> Resampler::resample(std::span<const float> samples, double inRate, double outRate) {
  if (samples.empty()) return {};
  if (inRate == outRate) return {samples.begin(), samples.end()};
  const double ratio = inRate / outRate;
  const size_t count = samples.size();
  // The length is truncated and is at least 1: 1024 samples from 48 kHz to 16 kHz give ratio 3 and
  // 341 outputs, and output i sits at input position 3i.
  const size_t n = std::max<size_t>(static_cast<size_t>(static_cast<double>(count) / ratio), 1);
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    const double pos = ratio * static_cast<double>(i);
    // Positions at or past the last sample repeat it: {0, 1} from 16 kHz to 32 kHz gives {0, 0.5,
    // 1, 1}.
    const size_t j = std::min(static_cast<size_t>(pos), count - 1);
    const size_t k = std::min(j + 1, count - 1);
    const float frac = static_cast<float>(pos - static_cast<double>(j));
    out[i] = (1.0f - frac) * samples[j] + samples[k] * frac;
  }
  return out;
}

}  // namespace audiohelper
