#pragma once
// Numeric speaker ids: the whole text is a base-10 64-bit signed integer (an optional
// leading sign, then one or more ASCII digits, nothing else, no overflow).

#include <cstdint>
#include <optional>
#include <string_view>

namespace VoxLattice::internal {

std::optional<std::int64_t> numericSpeakerId(std::string_view id);

}  // namespace VoxLattice::internal
