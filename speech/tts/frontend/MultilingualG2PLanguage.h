#pragma once
// The nine languages of the multilingual grapheme-to-phoneme model. The raw value is
// the language code of the model's prompt; a language also follows from the two-letter
// prefix of a Kokoro voice name.
//
//   auto language = VoxLattice::multilingualG2PLanguageFromKokoroVoice("ff_siwis");  // french
//   VoxLattice::prefix(*language);                                                   // "<fra>: "

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace VoxLattice {

enum class MultilingualG2PLanguage {
  americanEnglish,
  britishEnglish,
  spanish,
  french,
  hindi,
  italian,
  japanese,
  brazilianPortuguese,
  mandarinChinese,
};

// Every language, in declaration order.
inline constexpr std::array<MultilingualG2PLanguage, 9> kAllMultilingualG2PLanguages = {
    MultilingualG2PLanguage::americanEnglish, MultilingualG2PLanguage::britishEnglish,
    MultilingualG2PLanguage::spanish,         MultilingualG2PLanguage::french,
    MultilingualG2PLanguage::hindi,           MultilingualG2PLanguage::italian,
    MultilingualG2PLanguage::japanese,        MultilingualG2PLanguage::brazilianPortuguese,
    MultilingualG2PLanguage::mandarinChinese};

// The raw value: "eng-us", "eng-uk", "spa", "fra", "hin", "ita", "jpn", "por-bz", "cmn".
std::string_view charsiuCode(MultilingualG2PLanguage language);
// The language whose code is exactly `code`; absent otherwise.
std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromCharsiuCode(std::string_view code);

// "<" + code + ">: ", the text put before every word.
std::string prefix(MultilingualG2PLanguage language);

// The language of a Kokoro voice from its first two characters ("af"/"am" American
// English, "bf"/"bm" British, "ef"/"em" Spanish, "ff"/"fm" French, "hf"/"hm" Hindi,
// "if"/"im" Italian, "jf"/"jm" Japanese, "pf"/"pm" Brazilian Portuguese, "zf"/"zm"
// Mandarin; exact case). Absent for a shorter name or another prefix.
std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromKokoroVoice(std::string_view voice);

}  // namespace VoxLattice
