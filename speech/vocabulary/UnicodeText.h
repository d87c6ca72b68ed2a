#pragma once
// Unicode helpers of the speech package's text code, on ICU. All text is UTF-8.
//
//   VoxLattice::unicode::graphemes("e\u0301!");     // {"e\u0301", "!"}
//   VoxLattice::unicode::isWhiteSpace("\r\n");      // true

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace VoxLattice::unicode {

bool isValidUtf8(std::string_view text);
// Canonical composed form (NFC).
std::string canonical(std::string_view text);
// Compatibility composed form (NFKC).
std::string compatibilityComposed(std::string_view text);
// Full lower-case mapping, the same in every locale.
std::string lowercased(std::string_view text);
// Removes white space and line breaks (any Unicode white space) from both ends.
std::string trimmed(std::string_view text);
// Removes horizontal white space (category Zs and tab) from both ends.
std::string trimmedHorizontal(std::string_view text);
// The text without its diacritics (combining marks after canonical decomposition).
std::string withoutDiacritics(std::string_view text);
// User-perceived characters (extended grapheme clusters).
std::vector<std::string> graphemes(std::string_view text);
// Whether the text is not empty and every scalar of it has the Unicode White_Space
// property (spaces, tabs and line breaks).
bool isWhiteSpace(std::string_view text);
// The first Unicode scalar of a non-empty text.
std::int32_t firstScalar(std::string_view text);
// Every Unicode scalar of the text, in order.
std::vector<std::int32_t> scalars(std::string_view text);
std::string fromScalar(std::int32_t scalar);

}  // namespace VoxLattice::unicode
