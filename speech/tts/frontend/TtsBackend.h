#pragma once
// The voice back ends of the synthesis side, and the recommended default voice.

#include <string_view>

namespace VoxLattice {

enum class TtsBackend { pocketTts, zododiVav, styletts2, supertonic3 };

struct TtsConstants {
  // A Kokoro English voice.
  static constexpr std::string_view recommendedVoice = "af_heart";
};

}  // namespace VoxLattice
