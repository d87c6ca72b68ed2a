#pragma once
// The built-in Magpie speakers; the raw value is the index of the speaker's context
// embedding ("speaker_<index>.npy").
//
//   auto speaker = magpieSpeaker(4);   // MagpieSpeaker::leo
//   displayName(*speaker);             // "Leo"

#include <array>
#include <optional>
#include <string_view>

namespace VoxLattice {

enum class MagpieSpeaker { john = 0, sofia = 1, aria = 2, jason = 3, leo = 4 };

inline constexpr std::array<MagpieSpeaker, 5> allMagpieSpeakers = {
    MagpieSpeaker::john, MagpieSpeaker::sofia, MagpieSpeaker::aria, MagpieSpeaker::jason, MagpieSpeaker::leo};

inline constexpr int rawValue(MagpieSpeaker speaker) { return static_cast<int>(speaker); }
// 0 to 4; absent otherwise.
std::optional<MagpieSpeaker> magpieSpeaker(int rawValue);
// "John", "Sofia", "Aria", "Jason", "Leo".
std::string_view displayName(MagpieSpeaker speaker);

}  // namespace VoxLattice
