/*
 * Turns text into Magpie token ids by looking up each grapheme cluster in a per-language map read
 * from the tokenizer folder. Plain text skips characters the map lacks, while inline phoneme
 * tokens must all be present.
 */
#include "speech/tts/magpie/MagpieCharTokenizer.h"

#include "speech/tts/frontend/TtsText.h"
#include "speech/tts/magpie/MagpieError.h"
#include "speech/tts/magpie/MagpieTokenizerFiles.h"

namespace VoxLattice {

MagpieCharTokenizer::MagpieCharTokenizer(MagpieLanguage language, const std::filesystem::path& tokenizerDir)
    : language_(language),
      token2id_(MagpiePhonemeTokenizer::loadTokenMap(
          tokenizerDir / (MagpieTokenizerFiles::tokenizerName(language) + "_token2id.json"))) {}

std::vector<std::int32_t> MagpieCharTokenizer::encode(std::string_view text) const {
  std::vector<std::int32_t> ids;
  for (const std::string& character : TtsText::graphemeClusters(text)) {
    // A cluster is looked up whole, so "e" plus a combining accent gives an id only if that exact
    // two-scalar cluster is a key.
    if (const auto found = token2id_.find(character); found != token2id_.end()) ids.push_back(found->second);
  }
  return ids;
}

std::vector<std::int32_t> MagpieCharTokenizer::encodeIpaTokens(const std::vector<std::string>& tokens) const {
  std::vector<std::int32_t> ids;
  for (const std::string& token : tokens) {
    const auto found = token2id_.find(token);
    // Failing rather than skipping keeps the output exactly as long as the override tokens.
    if (found == token2id_.end()) {
      throw MagpieError::invalidConstants("IPA override token '" + token + "' is not in " +
                                          std::string(rawValue(language_)) + " token2id map");
    }
    ids.push_back(found->second);
  }
  return ids;
}

}  // namespace VoxLattice
