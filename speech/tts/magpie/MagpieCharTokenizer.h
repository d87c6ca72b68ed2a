#pragma once
// The Magpie tokenizer of French and Hindi: one token per character, unknown characters
// dropped.
//
//   MagpieCharTokenizer french(MagpieLanguage::french, repo / "tokenizer");

#include <filesystem>

#include "speech/tts/magpie/MagpiePhonemeTokenizer.h"

namespace VoxLattice {

class MagpieCharTokenizer : public MagpieLanguageTokenizer {
 public:
  // Reads "<name>_token2id.json"; throws what MagpiePhonemeTokenizer::loadTokenMap throws.
  MagpieCharTokenizer(MagpieLanguage language, const std::filesystem::path& tokenizerDir);

  MagpieLanguage language() const override { return language_; }
  // Each character as it stands (no case change, no normalisation).
  std::vector<std::int32_t> encode(std::string_view text) const override;
  // Each token's id; no space id is added.
  std::vector<std::int32_t> encodeIpaTokens(const std::vector<std::string>& tokens) const override;

 private:
  MagpieLanguage language_;
  MagpiePhonemeTokenizer::TokenMap token2id_;
};

}  // namespace VoxLattice
