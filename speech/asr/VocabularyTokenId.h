#pragma once
// The token id of a vocabulary key written as a decimal number ("12", "+7", "-3"):
// an optional sign, then digits only, within int's range; none for anything else.
//
//   parseTokenId("0012");  // 12
//   parseTokenId("x1");    // none

#include <optional>
#include <string>

namespace VoxLattice {

std::optional<int> parseTokenId(const std::string& key);

}  // namespace VoxLattice
