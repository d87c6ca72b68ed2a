/*
 * Maps each Language to its two-letter code and its script through one constant table indexed by
 * the enumerator's value. The reverse lookup scans kAllLanguages and compares codes.
 */
#include "speech/asr/Language.h"

#include <cassert>
#include <cstddef>

namespace VoxLattice {
namespace {

struct LanguageRow {
  std::string_view code;
  Script script;
};

// Indexed by the enumerator's value.
constexpr std::array<LanguageRow, 18> kRows = {{
    {"en", Script::latin},
    {"es", Script::latin},
    {"fr", Script::latin},
    {"de", Script::latin},
    {"it", Script::latin},
    {"pt", Script::latin},
    {"ro", Script::latin},
    {"pl", Script::latin},
    {"cs", Script::latin},
    {"sk", Script::latin},
    {"sl", Script::latin},
    {"hr", Script::latin},
    {"bs", Script::latin},
    {"ru", Script::cyrillic},
    {"uk", Script::cyrillic},
    {"be", Script::cyrillic},
    {"bg", Script::cyrillic},
    {"sr", Script::cyrillic},
}};

// The enum value is used directly as the row index, so kRows must list rows in the enumeration's
// order; a value outside the table is caught only by the assert.
const LanguageRow& rowOf(Language language) {
  const auto index = static_cast<std::size_t>(language);
  assert(index < kRows.size() && "Language value outside the enumeration");
  return kRows[index];
}

}  // namespace

std::string_view rawValue(Language language) { return rowOf(language).code; }

// A linear scan over 18 codes with exact, case-sensitive comparison; the first equal code wins,
// and an unknown or empty code gives nullopt.
std::optional<Language> languageFromRawValue(std::string_view code) {
  for (Language language : kAllLanguages) {
    if (rawValue(language) == code) return language;
  }
  return std::nullopt;
}

Script script(Language language) { return rowOf(language).script; }

}  // namespace VoxLattice
