#pragma once
// The two live audio inputs whose recognition sessions are kept apart.

#include <cstdint>

namespace VoxLattice {

enum class AudioSource : std::uint8_t { microphone, system };

}  // namespace VoxLattice
