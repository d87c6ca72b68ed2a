#pragma once
// Sanity checks of 16 kHz audio and of speaker embeddings, used by the chunked
// diarizer and offered to its callers.
//
//   auto check = AudioValidation::validateAudio(samples);
//   if (!check.isValid) for (const auto& issue : check.issues) ...;  // "No audio data", ...
//   AudioValidation::validateEmbedding({0.1f, 0.1f});               // true

#include <span>
#include <string>
#include <vector>

namespace VoxLattice {

struct AudioValidationResult {
  bool isValid = false;
  float durationSeconds = 0;
  std::vector<std::string> issues;  // human-readable problems, in a fixed order
};

struct AudioValidation {
  // Duration at 16 kHz, then the issues in this order: "Audio too short (minimum 1
  // second)" below 1 s, "No audio data" without samples, "Audio too quiet or silent"
  // when the RMS energy is below 0.01.
  static AudioValidationResult validateAudio(std::span<const float> samples);
  // False when empty, when a value is not finite, or when the L2 norm is 0.1 or less.
  static bool validateEmbedding(std::span<const float> embedding);
};

}  // namespace VoxLattice
