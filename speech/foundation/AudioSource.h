#pragma once
// The two live audio inputs whose recognition sessions are kept apart.

#include <cstdint>
#include <string_view>

namespace VoxLattice {

enum class AudioSource : std::uint8_t { microphone, system };

// The text form of a source: "microphone" or "system".
constexpr std::string_view caseName(AudioSource source) {
  return source == AudioSource::microphone ? "microphone" : "system";
}

}  // namespace VoxLattice
