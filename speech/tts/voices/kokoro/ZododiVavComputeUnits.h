#pragma once
// The compute units each Kokoro stage is loaded with, and the four named sets.
//
//   auto units = ZododiVavComputeUnits::fromPreset(TtsComputeUnitPreset::cpuOnly);
//   units.forStage(ZododiVavStage::vocoder);  // MLComputeUnits::cpuOnly

#include "platform/ml/MLModelConfiguration.h"
#include "speech/tts/frontend/TtsComputeUnitPreset.h"
#include "speech/tts/voices/kokoro/ZododiVavStage.h"

namespace VoxLattice {

struct ZododiVavComputeUnits {
  using Units = platform::ml::MLComputeUnits;

  Units albert = Units::cpuAndNeuralEngine;
  Units postAlbert = Units::cpuAndNeuralEngine;
  Units alignment = Units::cpuAndNeuralEngine;
  Units prosody = Units::all;
  Units noise = Units::all;
  Units vocoder = Units::cpuAndNeuralEngine;
  Units tail = Units::all;

  // The "default" set: prosody, noise and tail on all units, the rest on CPU and
  // Neural Engine.
  static ZododiVavComputeUnits defaultUnits() { return {}; }
  static ZododiVavComputeUnits uniform(Units units) { return {units, units, units, units, units, units, units}; }
  static ZododiVavComputeUnits allAne() { return uniform(Units::cpuAndNeuralEngine); }
  static ZododiVavComputeUnits cpuAndGpu() { return uniform(Units::cpuAndGPU); }
  static ZododiVavComputeUnits cpuOnly() { return uniform(Units::cpuOnly); }
  // The set of the preset's name (its uniform choice is not used).
  static ZododiVavComputeUnits fromPreset(TtsComputeUnitPreset preset);

  Units forStage(ZododiVavStage stage) const;

  bool operator==(const ZododiVavComputeUnits&) const = default;
};

}  // namespace VoxLattice
