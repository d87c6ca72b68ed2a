/*
 * Parses a speaker id as a whole base-10 int64, also accepting the single leading '+' that
 * std::from_chars alone would reject.
 */
#include "speech/diarization/internal/SpeakerIds.h"

#include <charconv>

namespace VoxLattice::internal {

std::optional<std::int64_t> numericSpeakerId(std::string_view id) {
  if (!id.empty() && id.front() == '+') {
    id.remove_prefix(1);
    // "+-5" must not pass through from_chars' own sign handling.
    if (!id.empty() && id.front() == '-') return std::nullopt;
  }
  if (id.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto result = std::from_chars(id.data(), id.data() + id.size(), value, 10);
  // Trailing text such as "12a", or a value out of int64 range, gives no id.
  if (result.ec != std::errc() || result.ptr != id.data() + id.size()) return std::nullopt;
  return value;
}

}  // namespace VoxLattice::internal
