#pragma once
// The outcome of one 4096-sample voice-activity chunk.

#include "speech/vad/VadState.h"

namespace VoxLattice {

struct VadResult {
  float probability = 0.0f;     // speech probability of the chunk
  bool isVoiceActive = false;   // probability >= the manager's threshold (false for NaN)
  double processingTime = 0.0;  // seconds, from the start of the chunk to the end of the model step
  VadState outputState;         // the state to pass with the next chunk
};

}  // namespace VoxLattice
