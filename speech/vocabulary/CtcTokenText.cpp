/*
 * Turns a list of CTC token ids into text by concatenating the known tokens, replacing each
 * word-start mark with a space, and trimming spaces and tabs from both ends.
 */
#include "speech/vocabulary/CtcTokenText.h"

namespace VoxLattice {

std::string decodeCtcTokenIds(const std::vector<std::int64_t>& ids, const CtcVocabulary& vocabulary) {
  std::string joined;
  for (const auto id : ids) {
    if (const auto it = vocabulary.find(id); it != vocabulary.end()) joined += it->second;
  }
  std::string text;
  text.reserve(joined.size());
  for (size_t i = 0; i < joined.size();) {
    if (joined.compare(i, kWordStartMark.size(), kWordStartMark) == 0) {
      text += ' ';
      i += kWordStartMark.size();
    } else {
      text += joined[i++];
    }
  }
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  // Only the ends are trimmed: "▁a" + "▁▁b" gives " a  b", which becomes "a  b" and keeps the
  // inner double space.
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace VoxLattice
