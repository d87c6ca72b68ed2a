/*
 * In-place filters whose state lives only inside each call, so no buffer affects the next.
 * applyTtsPostProcessing runs the high-pass first, then the shelf and the low-pass only when
 * asked. deEss reaches the shared biquad by turning a corner in Hz into radians per sample.
 */
#include "speech/tts/pockettts/AudioPostProcessor.h"

#include <cmath>

namespace VoxLattice::AudioPostProcessor {
namespace {

constexpr float kTwoPi = 6.283185f;

// The shelf at angular frequency `omega` (radians per sample).
void highShelf(std::span<float> x, float omega, float reductionDb) {
  if (x.size() < 3) return;
  // a is the square root of the shelf's linear gain: -3 dB gives a ≈ 0.841, so the top band is
  // scaled by a² ≈ 0.708.
  const float a = std::pow(10.0f, reductionDb / 40.0f);
  const float cosw = std::cos(omega);
  const float alpha = std::sin(omega) / 1.414f;
  const float k = 2.0f * std::sqrt(a) * alpha;
  const float b0 = a * ((a + 1) + (a - 1) * cosw + k);
  const float b1 = -2 * a * ((a - 1) + (a + 1) * cosw);
  const float b2 = a * ((a + 1) + (a - 1) * cosw - k);
  const float a0 = (a + 1) - (a - 1) * cosw + k;
  const float a1 = 2 * ((a - 1) - (a + 1) * cosw);
  const float a2 = (a + 1) - (a - 1) * cosw - k;
  const float nb0 = b0 / a0, nb1 = b1 / a0, nb2 = b2 / a0, na1 = a1 / a0, na2 = a2 / a0;
  float z1 = 0.0f, z2 = 0.0f;
  for (float& sample : x) {
    const float in = sample;
    const float y = nb0 * in + z1;
    z1 = nb1 * in - na1 * y + z2;
    z2 = nb2 * in - na2 * y;
    sample = y;
  }
}

}  // namespace

void applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount, bool smoothing) {
  removeRumble(samples, sampleRate, 80.0f);
  // 37699.11 equals 6000 × kTwoPi, so this matches deEss at 6 kHz. A deEssAmount of 0 dB or more
  // skips the shelf entirely.
  if (deEssAmount < 0.0f) highShelf(samples, 37699.11f / sampleRate, deEssAmount);
  if (smoothing) smoothHighFrequencies(samples, sampleRate, 10000.0f);
}

void deEss(std::span<float> samples, float sampleRate, float cutoffHz, float reductionDb) {
  highShelf(samples, (cutoffHz * kTwoPi) / sampleRate, reductionDb);
}

void removeRumble(std::span<float> x, float sampleRate, float cutoffHz) {
  if (x.size() < 2) return;
  // At 80 Hz and 24 kHz, rc ≈ 0.00199 and dt ≈ 0.0000417, giving alpha ≈ 0.98.
  const float rc = 1.0f / (kTwoPi * cutoffHz);
  const float dt = 1.0f / sampleRate;
  const float alpha = rc / (dt + rc);
  float y = 0.0f;
  float previous = x[0];
  for (std::size_t i = 1; i < x.size(); ++i) {
    const float in = x[i];
    y = alpha * (y + in - previous);
    previous = in;
    x[i] = y;
  }
}

void smoothHighFrequencies(std::span<float> x, float sampleRate, float cutoffHz) {
  if (x.size() < 2) return;
  const float dt = 1.0f / sampleRate;
  // At 10 kHz and 24 kHz, alpha ≈ 0.724, so each output moves about 72% of the way toward the new
  // input.
  const float alpha = dt / (dt + 1.0f / (kTwoPi * cutoffHz));
  float y = x[0];
  for (std::size_t i = 1; i < x.size(); ++i) {
    y = (1.0f - alpha) * y + alpha * x[i];
    x[i] = y;
  }
}

}  // namespace VoxLattice::AudioPostProcessor
