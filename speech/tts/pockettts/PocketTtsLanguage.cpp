/*
 * Maps each language pack to its text name, its repository folder ("v2/" plus that name) and its
 * transformer layer count, and parses a name back into a language. The parser scans every language
 * and compares against rawValue, so the two directions cannot drift apart. caseName gives the text
 * for a precision.
 */
#include "speech/tts/pockettts/PocketTtsLanguage.h"

namespace VoxLattice {

std::string_view rawValue(PocketTtsLanguage language) {
  switch (language) {
    case PocketTtsLanguage::english: return "english";
    case PocketTtsLanguage::french24L: return "french_24l";
    case PocketTtsLanguage::german: return "german";
    case PocketTtsLanguage::german24L: return "german_24l";
    case PocketTtsLanguage::italian: return "italian";
    case PocketTtsLanguage::italian24L: return "italian_24l";
    case PocketTtsLanguage::portuguese: return "portuguese";
    case PocketTtsLanguage::portuguese24L: return "portuguese_24l";
    case PocketTtsLanguage::spanish: return "spanish";
    case PocketTtsLanguage::spanish24L: return "spanish_24l";
  }
  // Reached only for a value that matches none of the enumerators, such as one cast from an
  // integer; it falls back to the English name.
  return "english";
}

std::optional<PocketTtsLanguage> pocketTtsLanguageFromRawValue(std::string_view text) {
  // This is a linear scan over all ten languages with an exact byte comparison, so "French_24l" or
  // "french" finds nothing.
  for (const PocketTtsLanguage language : kAllPocketTtsLanguages) {
    if (rawValue(language) == text) return language;
  }
  return std::nullopt;
}

std::string repoSubdirectory(PocketTtsLanguage language) { return "v2/" + std::string(rawValue(language)); }

int transformerLayers(PocketTtsLanguage language) {
  switch (language) {
    case PocketTtsLanguage::french24L:
    case PocketTtsLanguage::german24L:
    case PocketTtsLanguage::italian24L:
    case PocketTtsLanguage::portuguese24L:
    case PocketTtsLanguage::spanish24L: return 24;
    // The five plain languages land here. A newly added enumerator would also get 6 unless it is
    // listed above.
    default: return 6;
  }
}

std::string_view caseName(PocketTtsPrecision precision) {
  // Any value other than int8 yields "fp16".
  return precision == PocketTtsPrecision::int8 ? "int8" : "fp16";
}

}  // namespace VoxLattice
