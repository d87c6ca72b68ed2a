#pragma once
// In-place filters for synthesized speech, all in 32-bit floats and starting afresh on
// every call: a one-pole high-pass against rumble, a high-shelf biquad against
// sibilance, a one-pole low-pass, and the chain of the three.
//
//   AudioPostProcessor::applyTtsPostProcessing(samples, 24000.0f, -3.0f, false);

#include <span>

namespace VoxLattice::AudioPostProcessor {

// removeRumble at 80 Hz; deEss at 6 kHz by `deEssAmount` dB when it is below 0;
// smoothHighFrequencies at 10 kHz when `smoothing` is set.
void applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount, bool smoothing);
// High-shelf biquad (Q 0.707) above `cutoffHz`, gain `reductionDb`; needs 3 samples.
void deEss(std::span<float> samples, float sampleRate, float cutoffHz, float reductionDb);
// One-pole high-pass; the first sample is kept. Needs 2 samples.
void removeRumble(std::span<float> samples, float sampleRate, float cutoffHz);
// One-pole low-pass; the first sample is kept. Needs 2 samples.
void smoothHighFrequencies(std::span<float> samples, float sampleRate, float cutoffHz);

}  // namespace VoxLattice::AudioPostProcessor
