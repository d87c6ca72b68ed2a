#pragma once
// The audio of a Magpie synthesis with its frame count and timings.
//
//   result.durationSeconds();   // samples / sampleRate

#include <vector>

#include "speech/tts/magpie/MagpieSynthesisTimings.h"

namespace VoxLattice {

struct MagpieSynthesisResult {
  std::vector<float> samples;  // mono
  int sampleRate = 0;
  int codeCount = 0;  // audio frames generated, over all chunks
  bool finishedOnEos = false;
  MagpieSynthesisTimings timings;

  // 0 when the sample rate is not positive.
  double durationSeconds() const {
    return sampleRate > 0 ? static_cast<double>(samples.size()) / static_cast<double>(sampleRate) : 0.0;
  }
};

}  // namespace VoxLattice
