/*
 * Answers the model's language and prompt questions from one table of 30 rows that gives, by
 * position, each Language's code, English name and instruction ids, so the table's order has to
 * follow the enum's. Text is matched against codes first and lower-cased names second. taskTokens
 * wraps a language's ids in the shared instruction once per process, and buildPromptTokens places
 * that instruction, when one is given, in the system turn ahead of the audio placeholders.
 */
#include "speech/asr-extra/qwen3/Qwen3AsrConfig.h"

#include <algorithm>
#include <map>
#include <string>

namespace VoxLattice::Qwen3AsrConfig {

namespace {

struct Row {
  std::string_view code;
  std::string_view name;
  std::vector<std::int32_t> ids;  // the language's own instruction ids
};

// In the order of Language.
const std::vector<Row>& rows() {
  // Built on the first call and shared afterwards; each row holds one instruction id, except
  // Cantonese and Macedonian, which hold two.
  static const std::vector<Row> table = {
      {"zh", "Chinese", {8449}},
      {"en", "English", {6364}},
      {"yue", "Cantonese", {56782, 26730}},
      {"ar", "Arabic", {17900}},
      {"de", "German", {6581}},
      {"fr", "French", {8620}},
      {"es", "Spanish", {14610}},
      {"pt", "Portuguese", {42322}},
      {"id", "Indonesian", {66986}},
      {"it", "Italian", {15333}},
      {"ko", "Korean", {15791}},
      {"ru", "Russian", {10479}},
      {"th", "Thai", {40764}},
      {"vi", "Vietnamese", {48416}},
      {"ja", "Japanese", {11411}},
      {"tr", "Turkish", {38703}},
      {"hi", "Hindi", {43083}},
      {"ms", "Malay", {80985}},
      {"nl", "Dutch", {19227}},
      {"sv", "Swedish", {54259}},
      {"da", "Danish", {39093}},
      {"fi", "Finnish", {56391}},
      {"pl", "Polish", {34827}},
      {"cs", "Czech", {51728}},
      {"fil", "Filipino", {66847}},
      {"fa", "Persian", {59181}},
      {"el", "Greek", {18173}},
      {"hu", "Hungarian", {57751}},
      {"mk", "Macedonian", {17067, 103881}},
      {"ro", "Romanian", {56949}},
  };
  return table;
}

// Indexes by the enumerator's value: Language::cantonese is 2, the third row, yue.
const Row& row(Language language) { return rows()[static_cast<std::size_t>(language)]; }

// Folds only A to Z, byte by byte; every other byte passes unchanged.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

const std::set<std::int32_t>& eosTokenIds() {
  static const std::set<std::int32_t> ids = {151645, 151643};
  return ids;
}

const std::array<Language, kLanguageCount>& allLanguages() {
  static const std::array<Language, kLanguageCount> all = [] {
    std::array<Language, kLanguageCount> out{};
    for (int i = 0; i < kLanguageCount; ++i) out[static_cast<std::size_t>(i)] = static_cast<Language>(i);
    return out;
  }();
  return all;
}

std::string_view rawValue(Language language) { return row(language).code; }

std::optional<Language> languageFromRawValue(std::string_view code) {
  for (Language language : allLanguages())
    if (row(language).code == code) return language;
  return std::nullopt;
}

std::string_view englishName(Language language) { return row(language).name; }

std::optional<Language> languageFromText(std::string_view text) {
  const std::string lower = lowered(text);
  // A code wins over a name: "EN" becomes "en" and matches the english row's code before any name
  // is tried; the empty string matches neither and gives none.
  if (const auto byCode = languageFromRawValue(lower)) return byCode;
  for (Language language : allLanguages())
    if (lowered(row(language).name) == lower) return language;
  return std::nullopt;
}

const std::vector<std::int32_t>& taskTokens(Language language) {
  // Computed once for every language; at() would throw std::out_of_range only for a value outside
  // the enum.
  static const std::map<Language, std::vector<std::int32_t>> table = [] {
    std::map<Language, std::vector<std::int32_t>> out;
    for (Language l : allLanguages()) {
      // Five shared ids, the language's one or two, then two more: 8 ids, or 9 for Cantonese and
      // Macedonian.
      std::vector<std::int32_t> ids = {3246, 56541, 279, 7461, 311};
      ids.insert(ids.end(), row(l).ids.begin(), row(l).ids.end());
      ids.push_back(1467);
      ids.push_back(13);
      out.emplace(l, std::move(ids));
    }
    return out;
  }();
  return table.at(language);
}

// The fixed ids come to 3 before the instruction and 12 after it, hence 15 + N without a language;
// English with 13 frames gives 15 + 8 + 13 = 36.
std::vector<std::int32_t> buildPromptTokens(int numAudioFrames, std::optional<Language> language) {
  std::vector<std::int32_t> ids = {imStartTokenId, systemTokenId, newlineTokenId};
  if (language) {
    const auto& task = taskTokens(*language);
    ids.insert(ids.end(), task.begin(), task.end());
  }
  ids.insert(ids.end(), {imEndTokenId, newlineTokenId, imStartTokenId, userTokenId, newlineTokenId, audioStartTokenId});
  // A negative frame count adds no placeholders.
  ids.insert(ids.end(), static_cast<std::size_t>(std::max(0, numAudioFrames)), audioTokenId);
  ids.insert(ids.end(),
             {audioEndTokenId, imEndTokenId, newlineTokenId, imStartTokenId, assistantTokenId, newlineTokenId});
  return ids;
}

}  // namespace VoxLattice::Qwen3AsrConfig
