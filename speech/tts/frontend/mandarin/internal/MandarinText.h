#pragma once
// Unicode and file helpers of the Mandarin text path, on ICU. All text is UTF-8. UTF-8
// validation, blank trimming and case mapping come from TtsText.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace VoxLattice::mandarin_text {

// The number of Unicode scalars of well-formed UTF-8.
std::size_t scalarCount(std::string_view text);
// User-perceived characters (extended grapheme clusters), in order.
std::vector<std::string> graphemes(std::string_view text);
std::size_t graphemeCount(std::string_view text);
// Canonical composed form (NFC).
std::string canonical(std::string_view text);
// The only scalar of a one-scalar text, else -1.
std::int32_t singleScalar(std::string_view text);
// The first scalar of a text, else -1 (empty or ill-formed).
std::int32_t firstScalar(std::string_view text);
std::string fromScalar(std::uint32_t scalar);

// Unicode White_Space property.
bool isWhiteSpace(std::int32_t scalar);
// The pieces between runs of White_Space scalars, empty pieces left out.
std::vector<std::string> splitAtWhiteSpace(std::string_view text);
// The pieces between line feeds, empty ones kept; one carriage return at the end of a
// piece is dropped.
std::vector<std::string> lines(std::string_view text);

// The whole file; throws std::filesystem::filesystem_error when it cannot be read.
std::vector<std::uint8_t> readFile(const std::filesystem::path& path);

}  // namespace VoxLattice::mandarin_text
