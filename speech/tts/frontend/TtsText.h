#pragma once
// Text helpers of the synthesis code, on ICU: user-perceived characters (extended
// grapheme clusters), character classes, trimming and case. Text is UTF-8.
//
//   VoxLattice::TtsText::graphemeClusters("e\u0301t\u00e9");  // {"é" (two scalars), "t", "é"}

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace VoxLattice::TtsText {

// The text's extended grapheme clusters, in order, as byte slices of it. Invalid bytes
// are kept (each counts as one replacement character).
std::vector<std::string> graphemeClusters(std::string_view text);

// Whether every code point of the character is a space separator (Zs) or a tab; line
// breaks are not.
bool isBlankCharacter(std::string_view character);

// Calls visit(scalar, begin, end) for each Unicode scalar of the text, with its byte
// range; each ill-formed sequence is one U+FFFD.
void forEachScalar(std::string_view text,
                   const std::function<void(std::int32_t scalar, std::size_t begin, std::size_t end)>& visit);

// Whether `bytes` is well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

// Whether the character's first scalar is a letter (general category L*) or a number
// (N*).
bool isLetterOrNumber(std::string_view character);

// The words of the text split at white space and line breaks (any Unicode white
// space), empty pieces dropped.
std::vector<std::string> whiteSpaceSeparatedWords(std::string_view text);
// The text without white space and line breaks at both ends.
std::string trimmedWhiteSpace(std::string_view text);
// The text without tabs and space separators (Zs) at both ends; line breaks stay.
std::string trimmedBlanks(std::string_view text);
// The text without punctuation (general category P*) at both ends.
std::string trimmedPunctuation(std::string_view text);
// Full lower-case mapping, the same in every locale.
std::string lowercased(std::string_view text);

}  // namespace VoxLattice::TtsText
