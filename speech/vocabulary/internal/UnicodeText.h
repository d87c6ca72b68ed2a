#pragma once
// Unicode helpers of the vocabulary code, on ICU.

#include <string>
#include <string_view>

namespace VoxLattice::unicode {

bool isValidUtf8(std::string_view text);
// Canonical composed form (NFC) of valid UTF-8 text.
std::string canonical(std::string_view text);
// Removes white space and line breaks (any Unicode white space) from both ends.
std::string trimmed(std::string_view text);

}  // namespace VoxLattice::unicode
