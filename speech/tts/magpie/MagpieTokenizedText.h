#pragma once
// The text encoder input of one Magpie chunk: 256 ids (real ids first, then 0) and
// their mask.
//
//   MagpieTokenizedText input = tokenizer.tokenize("Hello", MagpieLanguage::english, options);

#include <cstdint>
#include <vector>

namespace VoxLattice {

struct MagpieTokenizedText {
  std::vector<std::int32_t> paddedIds;  // 256
  std::vector<float> mask;              // 256: 1 for each real id
  int realLength = 0;                   // 1-256, end-of-text id included
};

}  // namespace VoxLattice
