#pragma once
// Standard Base64 decoding that skips characters outside the alphabet (line breaks,
// blanks), as parameter files written by other tools may wrap their text.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace VoxLattice::internal {

// The bytes, or nothing when the text is not Base64 (a lone trailing character, or data
// after padding).
std::optional<std::vector<std::uint8_t>> decodeBase64IgnoringUnknown(std::string_view text);

}  // namespace VoxLattice::internal
