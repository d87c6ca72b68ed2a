#pragma once
// Text of a sequence of CTC token ids: the tokens' texts joined, the word-start mark
// U+2581 turned into a space, spaces and tabs trimmed from both ends.
//
//   decodeCtcTokenIds({5, 9}, vocabulary);  // "▁hel" + "lo" -> "hello"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace VoxLattice {

using CtcVocabulary = std::unordered_map<std::int64_t, std::string>;

// U+2581 LOWER ONE EIGHTH BLOCK, which starts a word in token texts.
inline constexpr std::string_view kWordStartMark = "\xE2\x96\x81";

// Ids missing from the vocabulary are dropped.
std::string decodeCtcTokenIds(const std::vector<std::int64_t>& ids, const CtcVocabulary& vocabulary);

}  // namespace VoxLattice
