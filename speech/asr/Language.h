#pragma once
// The language hint of recognition: 18 languages, each written in the Latin or the Cyrillic
// script. The hint steers the decoder's tokens towards the language's script.
//
//   std::optional<Language> hint = languageFromRawValue("ru");  // Language::russian
//   script(*hint);                                              // Script::cyrillic

#include <array>
#include <optional>
#include <string_view>

namespace VoxLattice {

enum class Script { latin, cyrillic };

enum class Language {
  english,
  spanish,
  french,
  german,
  italian,
  portuguese,
  romanian,
  polish,
  czech,
  slovak,
  slovenian,
  croatian,
  bosnian,
  russian,
  ukrainian,
  belarusian,
  bulgarian,
  serbian,
};

inline constexpr std::array<Language, 18> kAllLanguages = {
    Language::english,    Language::spanish,   Language::french,  Language::german,  Language::italian,
    Language::portuguese, Language::romanian,  Language::polish,  Language::czech,   Language::slovak,
    Language::slovenian,  Language::croatian,  Language::bosnian, Language::russian, Language::ukrainian,
    Language::belarusian, Language::bulgarian, Language::serbian,
};

// The two-letter code: "en", "es", ..., "sr".
std::string_view rawValue(Language language);

// The language whose code is exactly `code` (case-sensitive: "RU" and "en-US" give none).
std::optional<Language> languageFromRawValue(std::string_view code);

Script script(Language language);

}  // namespace VoxLattice
