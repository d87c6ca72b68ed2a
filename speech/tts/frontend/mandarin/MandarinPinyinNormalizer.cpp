/*
 * Splits pinyin into a toneless base and a tone, either from tone marks or from a trailing digit.
 * Both operations take the text in composed form and walk its graphemes, so a decomposed sequence
 * such as o plus combining macron matches the same entry as ō. normalize never rejects input,
 * while parseDigitForm rejects any character that is not a letter or ü.
 */
#include "speech/tts/frontend/mandarin/MandarinPinyinNormalizer.h"

#include <vector>

#include "speech/tts/frontend/TtsText.h"
#include "speech/tts/frontend/mandarin/internal/MandarinText.h"

namespace VoxLattice {
namespace {

// One marked lower-case letter: its scalar value, the plain letter written in its place, and its
// tone.
struct ToneMark {
  std::int32_t scalar;
  char base;
  int tone;  // 0: the letter carries no tone
};

// Lower-case marked letters only, each one scalar in composed form.
constexpr ToneMark kToneMarks[] = {
    {0x0101, 'a', 1}, {0x00E1, 'a', 2}, {0x01CE, 'a', 3}, {0x00E0, 'a', 4},  //
    {0x0113, 'e', 1}, {0x00E9, 'e', 2}, {0x011B, 'e', 3}, {0x00E8, 'e', 4},  //
    {0x012B, 'i', 1}, {0x00ED, 'i', 2}, {0x01D0, 'i', 3}, {0x00EC, 'i', 4},  //
    {0x014D, 'o', 1}, {0x00F3, 'o', 2}, {0x01D2, 'o', 3}, {0x00F2, 'o', 4},  //
    {0x016B, 'u', 1}, {0x00FA, 'u', 2}, {0x01D4, 'u', 3}, {0x00F9, 'u', 4},  //
    {0x01D6, 'v', 1}, {0x01D8, 'v', 2}, {0x01DA, 'v', 3}, {0x01DC, 'v', 4},  //
    {0x00FC, 'v', 0},                                                        //
    {0x0144, 'n', 2}, {0x0148, 'n', 3}, {0x01F9, 'n', 4},                    //
    {0x1E3F, 'm', 2},
};

// A grapheme that is not a single scalar gives a negative value and is treated as unmarked.
// Otherwise the 29 entries are scanned in order.
const ToneMark* findToneMark(std::string_view character) {
  const std::int32_t scalar = mandarin_text::singleScalar(character);
  if (scalar < 0) return nullptr;
  for (const ToneMark& mark : kToneMarks) {
    if (mark.scalar == scalar) return &mark;
  }
  return nullptr;
}

}  // namespace

MandarinPinyinNormalizer::Syllable MandarinPinyinNormalizer::normalize(std::string_view text) {
  Syllable syllable;
  for (const std::string& character : mandarin_text::graphemes(mandarin_text::canonical(text))) {
    if (const ToneMark* mark = findToneMark(character)) {
      syllable.base.push_back(mark->base);
      // Tone 0 (plain ü) leaves the tone unchanged, so "nü" keeps 5. Each later mark overwrites
      // the tone, so "āá" ends with 2.
      if (mark->tone != 0) syllable.tone = mark->tone;
    } else {
      // Unmatched graphemes, including capitals and upper-case marked letters, are appended as
      // they are.
      syllable.base += character;
    }
  }
  return syllable;
}

std::optional<MandarinPinyinNormalizer::Syllable> MandarinPinyinNormalizer::parseDigitForm(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<std::string> characters = mandarin_text::graphemes(mandarin_text::canonical(text));
  // The tone must be a single ASCII byte 1-5. A full-width digit is three bytes, so "ma１" is
  // rejected, and "ma0", "ma6" and "ma" fail the same check.
  const std::string& last = characters.back();
  if (last.size() != 1 || last[0] < '1' || last[0] > '5') return std::nullopt;
  const int tone = last[0] - '0';
  characters.pop_back();
  std::string rest;
  for (const std::string& character : characters) rest += character;
  // Lowercasing happens after the digit is removed and before the letters are checked, which is
  // how "NV3" and "LÜ4" are accepted.
  rest = TtsText::lowercased(rest);
  // A digit with no letters, such as "4", is rejected.
  if (rest.empty()) return std::nullopt;
  Syllable syllable{.base = {}, .tone = tone, .erhua = false};
  for (const std::string& character : mandarin_text::graphemes(rest)) {
    // ü becomes v. Any other non a-z grapheme, such as ō, a space or '-', rejects the whole text.
    if (mandarin_text::singleScalar(character) == 0x00FC) {
      syllable.base.push_back('v');
    } else if (character.size() == 1 && character[0] >= 'a' && character[0] <= 'z') {
      syllable.base.push_back(character[0]);
    } else {
      return std::nullopt;
    }
  }
  return syllable;
}

}  // namespace VoxLattice
