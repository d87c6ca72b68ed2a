#pragma once
// The language packs of the PocketTTS voice. Plain languages have a 6-layer transformer,
// the "_24l" ones 24 layers; French exists only in the 24-layer form.
//
//   auto language = pocketTtsLanguageFromRawValue("french_24l");  // PocketTtsLanguage::french24L
//   repoSubdirectory(*language);                                   // "v2/french_24l"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "speech/foundation/PocketTtsPrecision.h"

namespace VoxLattice {

enum class PocketTtsLanguage {
  english,
  french24L,
  german,
  german24L,
  italian,
  italian24L,
  portuguese,
  portuguese24L,
  spanish,
  spanish24L,
};

// Every language, in declaration order.
inline constexpr std::array<PocketTtsLanguage, 10> kAllPocketTtsLanguages = {
    PocketTtsLanguage::english,    PocketTtsLanguage::french24L,     PocketTtsLanguage::german,
    PocketTtsLanguage::german24L,  PocketTtsLanguage::italian,       PocketTtsLanguage::italian24L,
    PocketTtsLanguage::portuguese, PocketTtsLanguage::portuguese24L, PocketTtsLanguage::spanish,
    PocketTtsLanguage::spanish24L};

// "english", "french_24l", "german", "german_24l", ...
std::string_view rawValue(PocketTtsLanguage language);
// The language whose raw value is exactly `text` (case-sensitive); absent otherwise.
std::optional<PocketTtsLanguage> pocketTtsLanguageFromRawValue(std::string_view text);
// "v2/" + the raw value: the pack's folder in the model repository.
std::string repoSubdirectory(PocketTtsLanguage language);
// Key-value cache pairs of the pack's models: 6, or 24 for the "24L" languages.
int transformerLayers(PocketTtsLanguage language);

// "fp16" or "int8".
std::string_view caseName(PocketTtsPrecision precision);

}  // namespace VoxLattice
