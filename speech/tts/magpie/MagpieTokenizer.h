#pragma once
// Turns one chunk of Magpie text into the text encoder's 256-position input: the
// language's tokenizer (built on first use and kept), phoneme spans between bars, the
// end-of-text id and padding. Calls run one at a time.
//
//   MagpieTokenizer tokenizer(repo / "tokenizer", bundle.textEosId);
//   auto input = tokenizer.tokenize("Hello |h ə l oʊ|", MagpieLanguage::english,
//                                   MagpieSynthesisOptions::defaults());

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "speech/tts/magpie/MagpieLanguageTokenizer.h"
#include "speech/tts/magpie/MagpiePhonemeTokens.h"
#include "speech/tts/magpie/MagpieSynthesisOptions.h"
#include "speech/tts/magpie/MagpieTokenizedText.h"

namespace VoxLattice {

class MagpieTokenizer {
 public:
  static constexpr int maxLength = 256;

  MagpieTokenizer(std::filesystem::path tokenizerDir, std::int32_t eosId);

  // The language's tokenizer, built from its files on first use; a failed build is not
  // kept, so the next call tries again.
  std::shared_ptr<const MagpieLanguageTokenizer> tokenizer(MagpieLanguage language);

  // Throws the tokenizer's build or IPA error, or MagpieError::textTooLong when more than
  // 256 ids result (end-of-text id included).
  MagpieTokenizedText tokenize(std::string_view text, MagpieLanguage language, const MagpieSynthesisOptions& options);
  // The caller's ids with the end-of-text id (unless they end with it) and padding.
  MagpieTokenizedText pad(const MagpiePhonemeTokens& phonemes) const;

 private:
  MagpieTokenizedText padded(std::vector<std::int32_t> ids) const;

  const std::filesystem::path tokenizerDir_;
  const std::int32_t eosId_;
  std::mutex mutex_;
  std::map<MagpieLanguage, std::shared_ptr<const MagpieLanguageTokenizer>> cache_;
};

}  // namespace VoxLattice
