#pragma once
// Small Unicode helpers of the PocketTTS voice, on UTF-8 text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace VoxLattice::internal {

// The NFC form; the text unchanged when ICU cannot normalise it.
std::string nfc(std::string_view utf8);
// The scalars of UTF-8 text; ill-formed bytes become U+FFFD.
std::vector<char32_t> scalars(std::string_view utf8);
std::string utf8(const std::u32string& text);
std::string utf8(char32_t c);

bool isAlphabetic(char32_t c);
bool isNumeric(char32_t c);  // any numeric type: digits of any script, fractions, Roman numerals, ...
bool isUppercase(char32_t c);
// Tab or a space separator (Zs: the ASCII space, no-break spaces, U+3000, ...).
bool isHorizontalSpace(char32_t c);
// Horizontal space, the line breaks U+000A to U+000D, or U+0085.
bool isWhiteSpace(char32_t c);

// The text without the white space (isWhiteSpace) it starts or ends with; the bytes in
// between are left as they are.
std::string_view trimWhiteSpace(std::string_view utf8);

// ASCII digits with an optional leading "+" or "-", within the signed 64-bit range.
std::optional<std::int64_t> parseSignedDecimal(std::string_view text);

// Orders names by the NFC form's scalars (byte order of the NFC UTF-8).
bool nfcLess(std::string_view a, std::string_view b);

}  // namespace VoxLattice::internal
