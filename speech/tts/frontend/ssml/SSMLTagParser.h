#pragma once
// Finds the phoneme, sub and say-as elements in a plain text, each with its attributes,
// content and range. This is no XML parser: each element is one case-insensitive
// expression, "<name\s+([^>]+)>([^<]*)</name>", and every other markup is left alone.
// So nested elements are not recognised (an inner one may still match on its own), an
// attribute value holding ">" breaks its element, and values are taken exactly as
// written (single or double quotes, no entity decoding).
//
//   auto tags = VoxLattice::SSMLTagParser::parse("A <sub alias='x'>B</sub> C");
//   // one tag: Sub{"x", "B"}, range [2, 24)

#include <string_view>
#include <vector>

#include "speech/tts/frontend/ssml/SSMLParsedTag.h"

namespace VoxLattice {

class SSMLTagParser {
 public:
  SSMLTagParser() = delete;

  // Tags ordered by start, the last in the text first (equal starts keep the order
  // phoneme, sub, say-as). An element without its required attribute (ph, alias,
  // interpret-as) is not reported. Never fails; safe on any thread.
  static std::vector<SSMLParsedTag> parse(std::string_view text);
};

}  // namespace VoxLattice
