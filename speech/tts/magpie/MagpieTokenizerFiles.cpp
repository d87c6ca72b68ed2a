/*
 * Maps each Magpie language to its tokenizer base name and to the JSON files that language's
 * tokenizer loads from the tokenizer folder.
 */
#include "speech/tts/magpie/MagpieTokenizerFiles.h"

namespace VoxLattice::MagpieTokenizerFiles {

// A value the switch does not list falls through to an empty name.
std::string tokenizerName(MagpieLanguage language) {
  switch (language) {
    case MagpieLanguage::english: return "english_phoneme";
    case MagpieLanguage::spanish: return "spanish_phoneme";
    case MagpieLanguage::german: return "german_phoneme";
    case MagpieLanguage::french: return "french_chartokenizer";
    case MagpieLanguage::italian: return "italian_phoneme";
    case MagpieLanguage::vietnamese: return "vietnamese_phoneme";
    case MagpieLanguage::mandarin: return "mandarin_phoneme";
    case MagpieLanguage::hindi: return "hindi_chartokenizer";
  }
  return {};
}

// Every list starts with the token-to-id map. German adds a heteronym list after its phoneme
// dictionary. Mandarin lists seven fixed names that are not built from the base name. French and
// Hindi, the character tokenizers, need only the map.
std::vector<std::string> files(MagpieLanguage language) {
  const std::string name = tokenizerName(language);
  switch (language) {
    case MagpieLanguage::german:
      return {name + "_token2id.json", name + "_phoneme_dict.json", name + "_heteronyms.json"};
    case MagpieLanguage::mandarin:
      return {"mandarin_phoneme_token2id.json",   "mandarin_phoneme_pinyin_dict.json",
              "mandarin_phoneme_tone_dict.json",  "mandarin_phoneme_ascii_letter_dict.json",
              "mandarin_pypinyin_char_dict.json", "mandarin_pypinyin_phrase_dict.json",
              "mandarin_jieba_dict.json"};
    case MagpieLanguage::french:
    case MagpieLanguage::hindi: return {name + "_token2id.json"};
    default: return {name + "_token2id.json", name + "_phoneme_dict.json"};
  }
}

}  // namespace VoxLattice::MagpieTokenizerFiles
