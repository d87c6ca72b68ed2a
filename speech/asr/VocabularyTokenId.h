#pragma once
// The token id of a vocabulary key written as a decimal number ("12", "+7", "-3"):
// an optional sign, then digits only, within the result's range; none for anything else.
//
//   parseTokenId("0012");            // 12
//   parseTokenId("x1");              // none
//   parseTokenId64("-4294967296");   // -4294967296

#include <cstdint>
#include <optional>
#include <string>

namespace VoxLattice {

std::optional<int> parseTokenId(const std::string& key);
std::optional<std::int64_t> parseTokenId64(const std::string& key);

}  // namespace VoxLattice
