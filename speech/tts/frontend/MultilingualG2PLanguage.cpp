/*
 * Maps each multilingual language to its prompt code, and finds a language from a code or from the
 * first two characters of a voice name. The code lookup and the voice lookup both compare exactly,
 * with case kept.
 */
#include "speech/tts/frontend/MultilingualG2PLanguage.h"

#include "speech/tts/frontend/TtsText.h"

namespace VoxLattice {

// Every enumerator has a case. The return after the switch only serves values outside the
// enumeration, which get the American English code.
std::string_view charsiuCode(MultilingualG2PLanguage language) {
  switch (language) {
    case MultilingualG2PLanguage::americanEnglish: return "eng-us";
    case MultilingualG2PLanguage::britishEnglish: return "eng-uk";
    case MultilingualG2PLanguage::spanish: return "spa";
    case MultilingualG2PLanguage::french: return "fra";
    case MultilingualG2PLanguage::hindi: return "hin";
    case MultilingualG2PLanguage::italian: return "ita";
    case MultilingualG2PLanguage::japanese: return "jpn";
    case MultilingualG2PLanguage::brazilianPortuguese: return "por-bz";
    case MultilingualG2PLanguage::mandarinChinese: return "cmn";
  }
  return "eng-us";
}

// A linear search over all nine languages. "ENG-US" finds nothing because the comparison keeps
// case.
std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromCharsiuCode(std::string_view code) {
  for (const auto language : kAllMultilingualG2PLanguages) {
    if (charsiuCode(language) == code) return language;
  }
  return std::nullopt;
}

std::string prefix(MultilingualG2PLanguage language) {
  std::string text = "<";
  text += charsiuCode(language);
  text += ">: ";
  return text;
}

// The voice is split into user-perceived characters, so an accented first letter followed by "f"
// counts as two characters. It matches no entry even though its first byte is "a".
std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromKokoroVoice(std::string_view voice) {
  // The first two user-perceived characters; both must be the ASCII letters below.
  const auto characters = TtsText::graphemeClusters(voice);
  if (characters.size() < 2) return std::nullopt;
  // Each character may take several bytes, so start is a string of two characters and not
  // necessarily two bytes.
  const std::string start = characters[0] + characters[1];
  struct Entry {
    const char* female;
    const char* male;
    MultilingualG2PLanguage language;
  };
  static constexpr Entry kEntries[] = {
      {"af", "am", MultilingualG2PLanguage::americanEnglish},
      {"bf", "bm", MultilingualG2PLanguage::britishEnglish},
      {"ef", "em", MultilingualG2PLanguage::spanish},
      {"ff", "fm", MultilingualG2PLanguage::french},
      {"hf", "hm", MultilingualG2PLanguage::hindi},
      {"if", "im", MultilingualG2PLanguage::italian},
      {"jf", "jm", MultilingualG2PLanguage::japanese},
      {"pf", "pm", MultilingualG2PLanguage::brazilianPortuguese},
      {"zf", "zm", MultilingualG2PLanguage::mandarinChinese},
  };
  for (const auto& entry : kEntries) {
    // The name only needs to begin with the two characters, so "zf" alone gives Mandarin.
    if (start == entry.female || start == entry.male) return entry.language;
  }
  return std::nullopt;
}

}  // namespace VoxLattice
