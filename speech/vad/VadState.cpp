/*
 * Builds the all-zero state: 128 hidden, 128 cell and 64 context floats.
 */
#include "speech/vad/VadState.h"

namespace VoxLattice {

VadState VadState::initial() {
  return {std::vector<float>(stateWidth, 0.0f), std::vector<float>(stateWidth, 0.0f),
          std::vector<float>(contextLength, 0.0f)};
}

}  // namespace VoxLattice
