#pragma once
// The pure core of speech segmentation: chunk probabilities to speech sample ranges
// (hysteresis, minimum silence and speech, splitting over-long speech at the best
// silence inside it, padding).

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "speech/vad/VadSegmentationConfig.h"

namespace VoxLattice::internal {

// Probability i belongs to the 4096 samples from 4096*i. Returns (start, end) sample
// pairs, end exclusive, in increasing order, not overlapping. The config must be valid.
std::vector<std::pair<std::int64_t, std::int64_t>> detectSpeechSampleRanges(std::span<const float> probabilities,
                                                                            std::int64_t audioLengthSamples,
                                                                            float threshold,
                                                                            const VadSegmentationConfig& config);

}  // namespace VoxLattice::internal
