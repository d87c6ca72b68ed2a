#pragma once
// Text token ids made by the caller, without end-of-text id or padding.
//
//   MagpiePhonemeTokens tokens{.tokenIds = {12, 40, 7}, .language = MagpieLanguage::english};

#include <cstdint>
#include <vector>

#include "speech/tts/magpie/MagpieLanguage.h"

namespace VoxLattice {

struct MagpiePhonemeTokens {
  std::vector<std::int32_t> tokenIds;
  MagpieLanguage language = MagpieLanguage::english;
};

}  // namespace VoxLattice
