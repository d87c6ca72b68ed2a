/*
 * Unicode-aware helpers: trimmed forwards to unicode::trimmed, and the string edit distance
 * compares grapheme clusters through the header's generic vector version.
 */
#include "speech/vocabulary/StringUtils.h"

#include <string>

#include "speech/vocabulary/UnicodeText.h"

namespace VoxLattice::StringUtils {

std::string trimmed(std::string_view text) { return unicode::trimmed(text); }

int levenshteinDistance(std::string_view a, std::string_view b) {
  // Canonical forms per character make canonically equivalent characters equal.
  auto characters = [](std::string_view text) {
    std::vector<std::string> out = unicode::graphemes(text);
    // A precomposed "é" and "e" plus a combining acute are each one cluster with the same
    // canonical form, so they count as equal.
    for (auto& character : out) character = unicode::canonical(character);
    return out;
  };
  return levenshteinDistance(characters(a), characters(b));
}

}  // namespace VoxLattice::StringUtils
