#pragma once
// A pronunciation given inline for one word of a synthesis text (an SSML phoneme element).

#include <cstdint>
#include <string>
#include <vector>

namespace VoxLattice {

struct TtsPhoneticOverride {
  // Words before the element's word in the processed text.
  std::int64_t wordIndex = 0;
  // The phoneme string split at spaces ("h ə l oʊ" -> "h", "ə", "l", "oʊ").
  std::vector<std::string> tokens;
  // The phoneme string as single Unicode scalars, spaces included.
  std::vector<std::string> scalarTokens;
  // The phoneme string exactly as written.
  std::string raw;
  // The element's content without surrounding spaces and tabs.
  std::string word;

  bool operator==(const TtsPhoneticOverride&) const = default;
};

}  // namespace VoxLattice
