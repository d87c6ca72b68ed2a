/*
 * Answers the per-language questions declared in the header from one fixed table of code, English
 * name and vocabulary token id. The table is indexed by the enum's numeric value, so its rows must
 * stay in the enum's declaration order. Lookup by code scans allLanguages, and the prompt builder
 * reads its language token from the same table.
 */
#include "speech/asr-extra/cohere/CohereAsrConfig.h"

namespace VoxLattice::CohereAsrConfig {

namespace {

struct LanguageRow {
  std::string_view code;
  std::string_view name;
  std::int64_t token;
};

// In the order of Language.
constexpr std::array<LanguageRow, 14> kLanguages = {{
    {"en", "English", 62},
    {"fr", "French", 69},
    {"de", "German", 76},
    {"es", "Spanish", 169},
    {"it", "Italian", 97},
    {"pt", "Portuguese", 149},
    {"nl", "Dutch", 60},
    {"pl", "Polish", 148},
    {"el", "Greek", 77},
    {"ar", "Arabic", 28},
    {"ja", "Japanese", 98},
    {"zh", "Chinese", 50},
    {"vi", "Vietnamese", 194},
    {"ko", "Korean", 110},
}};

// The cast relies on the row order above. For example, Language::german has value 2 and so reads
// the row whose token is 76.
const LanguageRow& row(Language language) { return kLanguages[static_cast<std::size_t>(language)]; }

}  // namespace

std::string_view rawValue(Language language) { return row(language).code; }

// This is a linear scan over the 14 rows with an exact byte comparison, so "EN" or "zh " matches
// nothing.
std::optional<Language> languageFromRawValue(std::string_view code) {
  for (Language language : allLanguages)
    if (row(language).code == code) return language;
  return std::nullopt;
}

std::string_view englishName(Language language) { return row(language).name; }

std::int64_t tokenId(Language language) { return row(language).token; }

std::vector<std::int64_t> promptSequence(Language language) {
  using namespace SpecialTokens;
  const std::int64_t token = tokenId(language);
  // German, for example, gives {13764, 7, 4, 16, 76, 76, 5, 9, 11, 13}.
  return {wordBoundary, startOfContext, startToken, emoUndefined, token, token, pnc, noitn, notimestamp, nodiarize};
}

}  // namespace VoxLattice::CohereAsrConfig
