/*
 * Maps each MagpieLanguage to its two-letter code and back, using one switch as the single source
 * of the codes.
 */
#include "speech/tts/magpie/MagpieLanguage.h"

namespace VoxLattice {

std::string_view rawValue(MagpieLanguage language) {
  switch (language) {
    case MagpieLanguage::english: return "en";
    case MagpieLanguage::spanish: return "es";
    case MagpieLanguage::german: return "de";
    case MagpieLanguage::french: return "fr";
    case MagpieLanguage::italian: return "it";
    case MagpieLanguage::vietnamese: return "vi";
    case MagpieLanguage::mandarin: return "zh";
    case MagpieLanguage::hindi: return "hi";
  }
  // Reached only for a value that is none of the eight enumerators, such as one produced by a
  // cast.
  return "";
}

// Linear, case-sensitive scan of the eight languages through rawValue: "zh" gives mandarin, while
// "ZH" gives nullopt.
std::optional<MagpieLanguage> magpieLanguage(std::string_view code) {
  for (const MagpieLanguage language : allMagpieLanguages) {
    if (rawValue(language) == code) return language;
  }
  return std::nullopt;
}

}  // namespace VoxLattice
