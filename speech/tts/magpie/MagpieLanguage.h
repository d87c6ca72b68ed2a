#pragma once
// The languages of the Magpie voice, with their two-letter codes.
//
//   auto language = magpieLanguage("zh");    // MagpieLanguage::mandarin
//   rawValue(MagpieLanguage::german);        // "de"

#include <array>
#include <optional>
#include <string_view>

namespace VoxLattice {

enum class MagpieLanguage { english, spanish, german, french, italian, vietnamese, mandarin, hindi };

inline constexpr std::array<MagpieLanguage, 8> allMagpieLanguages = {
    MagpieLanguage::english, MagpieLanguage::spanish,    MagpieLanguage::german,   MagpieLanguage::french,
    MagpieLanguage::italian, MagpieLanguage::vietnamese, MagpieLanguage::mandarin, MagpieLanguage::hindi};

// "en", "es", "de", "fr", "it", "vi", "zh", "hi".
std::string_view rawValue(MagpieLanguage language);
// Exactly one of the eight codes (case-sensitive); absent otherwise.
std::optional<MagpieLanguage> magpieLanguage(std::string_view rawValue);

}  // namespace VoxLattice
