#pragma once
// The StyleTTS2 token table: 177 symbols (pad, punctuation, Latin letters, IPA letters),
// each one user-perceived character; a symbol's id is its position.
//
//   StyleTTS2TextCleaner::encode("h\u0259", true);   // {0, 50, 83}

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace VoxLattice {

class StyleTTS2TextCleaner {
 public:
  StyleTTS2TextCleaner() = delete;

  static constexpr std::string_view padSymbol = "$";
  static constexpr int vocabularySize = 177;

  // The symbols in id order.
  static const std::vector<std::string>& symbols();
  // Symbol -> id.
  static const std::map<std::string, std::int32_t>& dictionary();

  // The pad id (0) first when asked, then the id of every character of the text that
  // is a symbol; other characters are skipped. Characters match up to canonical
  // equivalence ("c" + U+0327 finds "ç"). Never fails.
  static std::vector<std::int32_t> encode(std::string_view text, bool prependPad);
};

}  // namespace VoxLattice
