#pragma once
// The seven models of the Kokoro chain, in the order they load and run.

#include <array>
#include <optional>
#include <string_view>

namespace VoxLattice {

enum class ZododiVavStage { albert, postAlbert, alignment, prosody, noise, vocoder, tail };

inline constexpr std::array<ZododiVavStage, 7> kAllZododiVavStages = {
    ZododiVavStage::albert, ZododiVavStage::postAlbert, ZododiVavStage::alignment, ZododiVavStage::prosody,
    ZododiVavStage::noise,  ZododiVavStage::vocoder,    ZododiVavStage::tail};

// "albert", "postAlbert", ... : the stage's name in error messages.
std::string_view rawValue(ZododiVavStage stage);
std::optional<ZododiVavStage> zododiVavStageFromRawValue(std::string_view raw);
// "KokoroAlbert.mlmodelc", ...
std::string_view bundleName(ZododiVavStage stage);

}  // namespace VoxLattice
