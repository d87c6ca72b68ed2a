#pragma once
// The Magpie tokenizer of Mandarin: Chinese text to pinyin by greedy longest match on a
// phrase dictionary (then per character), each syllable to phoneme tokens and a tone
// token; Latin letters through a letter table; anything else looked up as it is.
//
//   MagpieMandarinTokenizer mandarin(repo / "tokenizer");
//   mandarin.encode("你好");

#include <filesystem>
#include <map>

#include "speech/tts/magpie/MagpiePhonemeTokenizer.h"

namespace VoxLattice {

class MagpieMandarinTokenizer : public MagpieLanguageTokenizer {
 public:
  // The phrase and character dictionaries are optional (empty when missing or bad); the
  // pinyin, tone and letter tables and the token map are required:
  // MagpieError::tokenizerDataMissing("mandarin", file) when missing, the JSON parser's
  // error when malformed, std::filesystem::filesystem_error with the system's cause when
  // unreadable.
  explicit MagpieMandarinTokenizer(const std::filesystem::path& tokenizerDir);

  MagpieLanguage language() const override { return MagpieLanguage::mandarin; }
  std::vector<std::int32_t> encode(std::string_view text) const override;
  std::vector<std::int32_t> encodeIpaTokens(const std::vector<std::string>& tokens) const override;

  int maxPhraseLength() const { return maxPhraseLength_; }

 private:
  void appendPinyin(const std::vector<std::string>& syllables, std::vector<std::int32_t>& ids) const;

  std::map<std::string, std::vector<std::string>> phraseDict_;
  std::map<std::string, std::vector<std::string>> charDict_;
  std::map<std::string, std::vector<std::string>> pinyinDict_;
  std::map<std::string, std::string> toneDict_;
  std::map<std::string, std::string> asciiLetterDict_;
  MagpiePhonemeTokenizer::TokenMap token2id_;
  int maxPhraseLength_ = 1;
};

}  // namespace VoxLattice
