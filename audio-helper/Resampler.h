#pragma once
// Linear-interpolation resampling of one block on its own. For a stream of blocks use
// StreamingLinearResampler, which keeps the spacing of output samples across blocks.
//
//   auto out = Resampler::resample(samples, 48000, 16000);   // 1024 in, 341 out

#include <span>
#include <vector>

namespace audiohelper {

namespace Resampler {

// Rates must be positive and finite. Output length ⌊count / (inRate / outRate)⌋, at least 1.
std::vector<float> resample(std::span<const float> samples, double inRate, double outRate);

}  // namespace Resampler

}  // namespace audiohelper
