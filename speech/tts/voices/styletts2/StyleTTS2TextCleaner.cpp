/*
 * Builds the token table once, on first use, and encodes text by looking up each grapheme cluster.
 * Symbol order is fixed by construction: pad, punctuation, Latin letters, a code-point table, and
 * a few trailing symbols. Dictionary keys are the NFC forms of the symbols, so encode tries each
 * cluster as given and then its NFC form.
 */
#include "speech/tts/voices/styletts2/StyleTTS2TextCleaner.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "speech/tts/frontend/TtsText.h"

namespace VoxLattice {
namespace {

std::string utf8(char32_t scalar) {
  std::string out;
  icu::UnicodeString(static_cast<UChar32>(scalar)).toUTF8String(out);
  return out;
}

// Order fixes the ids: pad 0, the 16 punctuation marks 1-16, A-Z 17-42, a-z 43-68 (so "h" is 50),
// the 105 table entries 69-173, then 174, 175 and 176, giving 177 in all.
std::vector<std::string> buildSymbols() {
  std::vector<std::string> symbols;
  symbols.emplace_back(StyleTTS2TextCleaner::padSymbol);
  for (const char32_t scalar : std::u32string(U";:,.!?\u00A1\u00BF\u2014\u2026\"\u00AB\u00BB\u201C\u201D ")) {
    symbols.push_back(utf8(scalar));
  }
  for (char c = 'A'; c <= 'Z'; ++c) symbols.emplace_back(1, c);
  for (char c = 'a'; c <= 'z'; ++c) symbols.emplace_back(1, c);
  // The IPA letters in id order from 69; the apostrophe with the vertical line below is
  // one character of two scalars.
  static constexpr char32_t ipa[] = {
      0x0251, 0x0250, 0x0252, 0x00E6, 0x0253, 0x0299, 0x03B2, 0x0254, 0x0255, 0x00E7, 0x0257, 0x0256, 0x00F0, 0x02A4,
      0x0259, 0x0258, 0x025A, 0x025B, 0x025C, 0x025D, 0x025E, 0x025F, 0x0284, 0x0261, 0x0260, 0x0262, 0x029B, 0x0266,
      0x0267, 0x0127, 0x0265, 0x029C, 0x0268, 0x026A, 0x029D, 0x026D, 0x026C, 0x026B, 0x026E, 0x029F, 0x0271, 0x026F,
      0x0270, 0x014B, 0x0273, 0x0272, 0x0274, 0x00F8, 0x0275, 0x0278, 0x03B8, 0x0153, 0x0276, 0x0298, 0x0279, 0x027A,
      0x027E, 0x027B, 0x0280, 0x0281, 0x027D, 0x0282, 0x0283, 0x0288, 0x02A7, 0x0289, 0x028A, 0x028B, 0x2C71, 0x028C,
      0x0263, 0x0264, 0x028D, 0x03C7, 0x028E, 0x028F, 0x0291, 0x0290, 0x0292, 0x0294, 0x02A1, 0x0295, 0x02A2, 0x01C0,
      0x01C1, 0x01C2, 0x01C3, 0x02C8, 0x02CC, 0x02D0, 0x02D1, 0x02BC, 0x02B4, 0x02B0, 0x02B1, 0x02B2, 0x02B7, 0x02E0,
      0x02E4, 0x02DE, 0x2193, 0x2191, 0x2192, 0x2197, 0x2198};
  for (const char32_t scalar : ipa) symbols.push_back(utf8(scalar));
  std::string apostropheWithLine = "'";
  apostropheWithLine += utf8(0x0329);
  symbols.push_back(apostropheWithLine);
  symbols.emplace_back("'");
  symbols.push_back(utf8(0x1D7B));
  return symbols;
}

// Fetched on every call; when ICU cannot supply the instance, a runtime_error is thrown.
const icu::Normalizer2& nfc() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || normalizer == nullptr) throw std::runtime_error("ICU NFC normaliser unavailable");
  return *normalizer;
}

std::string normalized(const std::string& character) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString composed = nfc().normalize(icu::UnicodeString::fromUTF8(character), status);
  // If normalisation fails the input is returned unchanged, so a lookup still tries the raw text.
  if (U_FAILURE(status)) return character;
  std::string out;
  composed.toUTF8String(out);
  return out;
}

}  // namespace

const std::vector<std::string>& StyleTTS2TextCleaner::symbols() {
  static const std::vector<std::string> table = buildSymbols();
  return table;
}

const std::map<std::string, std::int32_t>& StyleTTS2TextCleaner::dictionary() {
  static const std::map<std::string, std::int32_t> table = [] {
    std::map<std::string, std::int32_t> map;
    const auto& list = symbols();
    // Keys are the NFC forms of the symbols; two symbols sharing one NFC form would leave only the
    // later id.
    for (size_t i = 0; i < list.size(); ++i) map[normalized(list[i])] = static_cast<std::int32_t>(i);
    return map;
  }();
  return table;
}

std::vector<std::int32_t> StyleTTS2TextCleaner::encode(std::string_view text, bool prependPad) {
  std::vector<std::int32_t> ids;
  if (prependPad) ids.push_back(0);
  const auto& table = dictionary();
  for (const std::string& character : TtsText::graphemeClusters(text)) {
    auto found = table.find(character);
    // The NFC retry lets decomposed input such as "c" + U+0327 find a composed symbol. Clusters
    // that match neither way are dropped, so the result may be shorter than the text, or hold only
    // the pad.
    if (found == table.end()) found = table.find(normalized(character));
    if (found != table.end()) ids.push_back(found->second);
  }
  return ids;
}

}  // namespace VoxLattice
