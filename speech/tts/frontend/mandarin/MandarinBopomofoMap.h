#pragma once
// Writes one toneless pinyin syllable as the symbols of the Mandarin voice's vocabulary:
// a bopomofo initial, one symbol for the whole final (most compound finals are single
// hanzi), ㄦ for erhua and the tone digit. Also the punctuation the Mandarin text path
// passes through.
//
//   MandarinBopomofoMap::encode("zhong", 1, false);  // "ㄓ中1"
//   MandarinBopomofoMap::encode("hua", 1, true);     // "ㄏ穵ㄦ1"
//   MandarinBopomofoMap::encode("ng", 2, false);     // absent

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace VoxLattice {

class MandarinBopomofoMap {
 public:
  // syllable: lower case, ü written v, no tone. Tones 1 to 5 add their digit, any other
  // tone adds nothing. Absent when the syllable cannot be written.
  static std::optional<std::string> encode(std::string_view syllable, int tone, bool erhua);

  // Every symbol an initial or a final is written with (one character each, UTF-8): the
  // bopomofo letters and the hanzi that stand for compound finals.
  static const std::set<std::string>& symbols();

  // The 15 punctuation characters (UTF-8 each) kept by the Mandarin text path:
  // ; : , . ! ? / — … " ( ) “ ” and the space.
  static const std::set<std::string>& allowedPunctuation();
};

}  // namespace VoxLattice
