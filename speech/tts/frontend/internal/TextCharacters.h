#pragma once
// User-perceived characters (extended grapheme clusters) of UTF-8 text, on ICU.

#include <string>
#include <string_view>
#include <vector>

namespace VoxLattice::internal {

// The text's extended grapheme clusters, in order, as byte slices of it. Invalid bytes
// are kept (each counts as one replacement character).
std::vector<std::string> graphemeClusters(std::string_view text);

// Whether every code point of the character is a space separator (Zs) or a tab; line
// breaks are not.
bool isBlankCharacter(std::string_view character);

// Whether `bytes` is well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

}  // namespace VoxLattice::internal
