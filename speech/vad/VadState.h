#pragma once
// The recurrent state carried from one voice-activity chunk to the next: the model's
// hidden and cell state (128 floats each) and the last 64 samples of the previous chunk.
//
//   VadState state = VadState::initial();  // zeros
//   state = manager.processChunk(chunk, state).outputState;

#include <cstddef>
#include <vector>

namespace VoxLattice {

struct VadState {
  static constexpr std::size_t contextLength = 64;
  static constexpr std::size_t stateWidth = 128;

  std::vector<float> hiddenState;  // 128
  std::vector<float> cellState;    // 128
  std::vector<float> context;      // 64 samples

  static VadState initial();

  bool operator==(const VadState&) const = default;
};

}  // namespace VoxLattice
