/*
 * Reports a 16 kHz clip's duration and its problems in a fixed order, and accepts an embedding
 * only when it is non-empty, finite and has an L2 norm above 0.1; each check walks the data once.
 */
#include "speech/diarization/AudioValidation.h"

#include <cmath>

namespace VoxLattice {

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) {
  AudioValidationResult result;
  result.durationSeconds = static_cast<float>(samples.size()) / 16000.0f;
  if (result.durationSeconds < 1.0f) result.issues.emplace_back("Audio too short (minimum 1 second)");
  if (samples.empty()) result.issues.emplace_back("No audio data");
  float sumOfSquares = 0;
  for (float s : samples) sumOfSquares += s * s;
  // The empty guard keeps 0/0 out of the square root, so an empty clip gets rms 0 and collects all
  // three issues.
  const float rms = samples.empty() ? 0.0f : std::sqrt(sumOfSquares / static_cast<float>(samples.size()));
  if (rms < 0.01f) result.issues.emplace_back("Audio too quiet or silent");
  result.isValid = result.issues.empty();
  return result;
}

bool AudioValidation::validateEmbedding(std::span<const float> embedding) {
  if (embedding.empty()) return false;
  float sumOfSquares = 0;
  for (float v : embedding) {
    if (!std::isfinite(v)) return false;
    sumOfSquares += v * v;
  }
  return std::sqrt(sumOfSquares) > 0.1f;
}

}  // namespace VoxLattice
