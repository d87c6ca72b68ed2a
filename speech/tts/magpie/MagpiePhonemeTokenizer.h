#pragma once
// The Magpie tokenizer of English, Spanish, German, Italian and Vietnamese: words become
// their dictionary phonemes (or are spelled letter by letter when missing, or when a
// German heteronym), separators their own tokens. No text normalisation.
//
//   MagpiePhonemeTokenizer english(MagpieLanguage::english, repo / "tokenizer");
//   english.encode("Hello, world");

#include <filesystem>
#include <map>
#include <set>

#include "speech/tts/magpie/MagpieLanguageTokenizer.h"

namespace VoxLattice {

class MagpiePhonemeTokenizer : public MagpieLanguageTokenizer {
 public:
  using TokenMap = std::map<std::string, std::int32_t>;

  // Reads "<name>_token2id.json", "<name>_phoneme_dict.json" and, for German only, the
  // optional "<name>_heteronyms.json". Throws MagpieError::tokenizerDataMissing(stem,
  // file) for a missing required file, the JSON parser's error for a malformed one,
  // std::filesystem::filesystem_error with the system's cause for an unreadable one, or
  // what loadTokenMap throws.
  MagpiePhonemeTokenizer(MagpieLanguage language, const std::filesystem::path& tokenizerDir);

  MagpieLanguage language() const override { return language_; }
  std::vector<std::int32_t> encode(std::string_view text) const override;
  // The space id first (when the map has one), then each token's id.
  std::vector<std::int32_t> encodeIpaTokens(const std::vector<std::string>& tokens) const override;

  // A JSON object of token -> integer id. Throws MagpieError::tokenizerDataMissing(stem,
  // file) when the file is missing, MagpieError::invalidConstants for an id outside 32
  // bits, the JSON parser's error for anything else malformed, and
  // std::filesystem::filesystem_error with the system's cause when it cannot be read.
  static TokenMap loadTokenMap(const std::filesystem::path& file);

 private:
  MagpieLanguage language_;
  std::map<std::string, std::vector<std::string>> phonemeDict_;
  std::set<std::string> heteronyms_;
  TokenMap token2id_;
};

}  // namespace VoxLattice
