#pragma once
// The sampling and post-processing settings of one Magpie synthesis.
//
//   MagpieSynthesisOptions options = MagpieSynthesisOptions::defaults();
//   options.seed = 42;

#include <cstdint>
#include <optional>

#include "speech/tts/magpie/MagpieConstants.h"

namespace VoxLattice {

struct MagpieSynthesisOptions {
  float temperature = MagpieConstants::defaultTemperature;
  int topK = MagpieConstants::defaultTopK;
  int maxSteps = MagpieConstants::maxSteps;           // decoder steps per chunk; not negative
  int minFrames = MagpieConstants::minFrames;         // steps before end of sequence may stop the loop
  float cfgScale = MagpieConstants::defaultCfgScale;  // exactly 1 turns guidance off
  std::optional<std::uint64_t> seed;                  // absent: a random seed per chunk
  bool peakNormalize = true;
  bool allowIpaOverride = true;  // phoneme spans between vertical bars

  static const MagpieSynthesisOptions& defaults() {
    static const MagpieSynthesisOptions value{};
    return value;
  }
};

}  // namespace VoxLattice
