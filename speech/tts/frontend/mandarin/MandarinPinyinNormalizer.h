#pragma once
// One pinyin syllable, written with a tone mark ("zhōng") or a trailing tone digit
// ("zhong1"), as a toneless base, a tone number and an erhua flag.
//
//   MandarinPinyinNormalizer::normalize("lǜ");          // {"lv", 4, false}
//   MandarinPinyinNormalizer::parseDigitForm("NV3");    // {"nv", 3, false}
//   MandarinPinyinNormalizer::parseDigitForm("ma0");    // absent

#include <optional>
#include <string>
#include <string_view>

namespace VoxLattice {

class MandarinPinyinNormalizer {
 public:
  struct Syllable {
    // The syllable without tone mark or digit; ü is written "v".
    std::string base;
    // 1 to 4 for the four tones, 5 for the neutral tone.
    int tone = 5;
    // The r-colouring of erhua (set by MandarinErhua; both operations here leave it false).
    bool erhua = false;

    bool operator==(const Syllable&) const = default;
  };

  // Replaces each lower-case tone-marked vowel (and ü, ń, ň, ǹ, ḿ) by its plain letter,
  // the last marked one setting the tone; tone 5 without a mark. Characters are compared
  // under canonical equivalence (the text is taken in its composed form); everything
  // else, capitals included, passes through. Never fails.
  static Syllable normalize(std::string_view text);

  // A syllable of letters a-z (any case; ü for v) followed by one ASCII digit 1-5;
  // absent for anything else.
  static std::optional<Syllable> parseDigitForm(std::string_view text);
};

}  // namespace VoxLattice
