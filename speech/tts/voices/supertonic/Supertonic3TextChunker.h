#pragma once
// Cuts text into chunks short enough for one Supertonic-3 model pass, along paragraph,
// sentence, comma and word boundaries; lengths count user-perceived characters.
//
//   Supertonic3TextChunker::chunk("Dr. Smith arrived. He sat down.", 20);
//   // {"Dr. Smith arrived.", "He sat down."}
//
// Sentences end at ".", "!" or "?" followed by white space (unless the text before
// ends in a known abbreviation such as "Dr."), and after "。", "！" or "？" (with any
// closing brackets after them). Over-long sentences are packed by commas ("," and the
// ideographic "、" and "，"), over-long comma parts by words.

#include <string>
#include <string_view>
#include <vector>

namespace VoxLattice {

class Supertonic3TextChunker {
 public:
  // The chunks in text order; none for a blank text. A single word longer than maxLen
  // is one chunk of its own.
  static std::vector<std::string> chunk(std::string_view text, int maxLen);

  // The chunk itself when its preprocessed, tagged form (Supertonic3UnicodeProcessor)
  // has at most textTFixed scalars, so that the encoder sees all of it; otherwise the
  // chunk cut at blanks (and, for a word that alone is too long, between characters)
  // into pieces that each fit.
  static std::vector<std::string> fitToEncoder(std::string_view chunk, std::string_view lang);
};

}  // namespace VoxLattice
