/*
 * Maps a preset to one of the four named sets, and a stage to the field that holds its units. The
 * trailing returns after each switch are reached only for a value outside the listed enumerators;
 * they fall back to the default set and to the albert units.
 */
#include "speech/tts/voices/kokoro/ZododiVavComputeUnits.h"

namespace VoxLattice {

ZododiVavComputeUnits ZododiVavComputeUnits::fromPreset(TtsComputeUnitPreset preset) {
  switch (preset) {
    case TtsComputeUnitPreset::default_: return defaultUnits();
    case TtsComputeUnitPreset::allAne: return allAne();
    case TtsComputeUnitPreset::cpuAndGpu: return cpuAndGpu();
    case TtsComputeUnitPreset::cpuOnly: return cpuOnly();
  }
  return defaultUnits();
}

ZododiVavComputeUnits::Units ZododiVavComputeUnits::forStage(ZododiVavStage stage) const {
  switch (stage) {
    case ZododiVavStage::albert: return albert;
    case ZododiVavStage::postAlbert: return postAlbert;
    case ZododiVavStage::alignment: return alignment;
    case ZododiVavStage::prosody: return prosody;
    case ZododiVavStage::noise: return noise;
    case ZododiVavStage::vocoder: return vocoder;
    case ZododiVavStage::tail: return tail;
  }
  return albert;
}

}  // namespace VoxLattice
