/*
 * Parses a signed decimal key into a 64-bit id, then narrows it to int. Both parsers reject a sign
 * with no digits, any non-digit character and any value outside the target type's range.
 */
#include "speech/asr/VocabularyTokenId.h"

#include <cstddef>
#include <limits>

namespace VoxLattice {

std::optional<std::int64_t> parseTokenId64(const std::string& key) {
  std::size_t i = 0;
  bool negative = false;
  // Only one leading sign is taken; a second sign is then read as a non-digit and fails the key.
  if (i < key.size() && (key[i] == '+' || key[i] == '-')) negative = key[i++] == '-';
  if (i == key.size()) return std::nullopt;
  // Accumulated as a magnitude, so that the most negative value fits too.
  std::uint64_t magnitude = 0;
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  for (; i < key.size(); ++i) {
    if (key[i] < '0' || key[i] > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(key[i] - '0');
    // Overflow is checked before multiplying. Positive example: limit is 2^63 - 1; with magnitude
    // 922337203685477580 and digit 8, (limit - 8) / 10 is 922337203685477579, so the key is
    // rejected, while digit 7 still passes.
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // Magnitude 2^63 has no positive int64, so it cannot be negated and maps straight to the
  // minimum.
  return magnitude == std::uint64_t{1} << 63 ? std::numeric_limits<std::int64_t>::min()
                                             : -static_cast<std::int64_t>(magnitude);
}

std::optional<int> parseTokenId(const std::string& key) {
  const auto value = parseTokenId64(key);
  if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(*value);
}

}  // namespace VoxLattice
