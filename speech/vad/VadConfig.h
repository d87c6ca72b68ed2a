#pragma once
// Settings of the voice-activity manager.
//
//   VadConfig config = VadConfig::defaultConfig();  // threshold 0.85, CPU and Neural Engine
//   config.defaultThreshold = 0.5f;

#include "platform/ml/MLModelConfiguration.h"

namespace VoxLattice {

struct VadConfig {
  // A chunk is voice-active when its probability is at least this; also the enter
  // threshold of segmentation and streaming when no negative threshold is configured.
  float defaultThreshold = 0.85f;
  // Carried along; the voice-activity code does not consult it.
  bool debugMode = false;
  // Handed to the model loader (execution is on the CPU either way).
  platform::ml::MLComputeUnits computeUnits = platform::ml::MLComputeUnits::cpuAndNeuralEngine;

  static const VadConfig& defaultConfig();

  bool operator==(const VadConfig&) const = default;
};

}  // namespace VoxLattice
