#pragma once
// The two Kokoro model variants and what each selects: the hub repository of its stage
// models, vocabulary and voice packs, its default voice, and whether its voice packs lie
// under "voices/".
//
//   auto variant = VoxLattice::zododiVavVariantFromRawValue("mandarin");
//   VoxLattice::repo(*variant);          // Repo::zododiVavZh
//   VoxLattice::defaultVoice(*variant);  // "zf_001"

#include <array>
#include <optional>
#include <string_view>

#include "speech/foundation/Repo.h"

namespace VoxLattice {

enum class ZododiVavVariant { english, mandarin };

inline constexpr std::array<ZododiVavVariant, 2> kAllZododiVavVariants = {ZododiVavVariant::english,
                                                                          ZododiVavVariant::mandarin};

// "english", "mandarin".
std::string_view rawValue(ZododiVavVariant variant);
// Exact, case-sensitive; absent for any other text.
std::optional<ZododiVavVariant> zododiVavVariantFromRawValue(std::string_view raw);

Repo repo(ZododiVavVariant variant);
// "af_heart", "zf_001".
std::string_view defaultVoice(ZododiVavVariant variant);
bool useVoicesSubdir(ZododiVavVariant variant);

}  // namespace VoxLattice
