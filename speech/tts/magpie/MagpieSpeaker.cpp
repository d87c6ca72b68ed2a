/*
 * Converts raw speaker indices to the enum with a range check, and gives each speaker its display
 * name.
 */
#include "speech/tts/magpie/MagpieSpeaker.h"

namespace VoxLattice {

std::optional<MagpieSpeaker> magpieSpeaker(int value) {
  // The bound follows allMagpieSpeakers, so 5 and above give nullopt.
  if (value < 0 || value >= static_cast<int>(allMagpieSpeakers.size())) return std::nullopt;
  return static_cast<MagpieSpeaker>(value);
}

std::string_view displayName(MagpieSpeaker speaker) {
  switch (speaker) {
    case MagpieSpeaker::john: return "John";
    case MagpieSpeaker::sofia: return "Sofia";
    case MagpieSpeaker::aria: return "Aria";
    case MagpieSpeaker::jason: return "Jason";
    case MagpieSpeaker::leo: return "Leo";
  }
  return "";
}

}  // namespace VoxLattice
