#pragma once
// English text to the phoneme string of the StyleTTS2 voice: words are looked up in the
// pronunciation lexicon (case-sensitive map first, then a normalised key), unknown words
// go to the English grapheme-to-phoneme model, the shorthand capitals of the lexicon are
// expanded, and the pieces are joined with blanks.
//
//   StyleTTS2Phonemizer phonemizer(lexicons.word, lexicons.caseSensitive);
//   phonemizer.phonemize("Hello, world!");   // "həlˈoʊ , wˈɜɹld !"
//   phonemizer.encode("Hello");              // {0, ...}

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/foundation/AppLogger.h"
#include "speech/tts/frontend/G2PModel.h"
#include "speech/tts/voices/styletts2/LexiconAssetCache.h"

namespace VoxLattice {

class StyleTTS2Phonemizer {
 public:
  using Lexicon = LexiconAssetCache::Lexicon;

  // The two lexicon maps; `g2p` answers the words they lack (the process-wide model by
  // default) and must outlive the phonemizer.
  StyleTTS2Phonemizer(Lexicon wordToPhonemes, Lexicon caseSensitiveWordToPhonemes, G2PModel& g2p = G2PModel::shared());

  // The phonemes of the words and the punctuation, joined with one blank each; blank
  // text gives "". A word that neither the lexicon nor the model resolves is passed on
  // as written (with a log line). Throws StyleTTS2Error::phonemizationFailed when
  // nothing at all was added.
  std::string phonemize(std::string_view text) const;
  // The pad id, then the ids of phonemize(text)'s characters.
  std::vector<std::int32_t> encode(std::string_view text) const;

  // Words (letters, numbers, "'" and "-" runs) and single other characters; white space
  // separates and is dropped.
  static std::vector<std::string> splitWords(std::string_view text);
  // Lower-cased, keeping only letters, marks, decimal digits and "'".
  static std::string normalizeKey(std::string_view word);
  // "A" "O" "I" "Y" "W" become "eɪ" "oʊ" "aɪ" "ɔɪ" "aʊ"; everything else stays.
  static std::string expandMisakiShorthand(std::string_view phonemes);

  std::optional<std::vector<std::string>> lookupLexicon(const std::string& word) const;

 private:
  const AppLogger logger_{"StyleTTS2Phonemizer"};
  Lexicon wordToPhonemes_;
  Lexicon caseSensitiveWordToPhonemes_;
  G2PModel* g2p_;
};

}  // namespace VoxLattice
