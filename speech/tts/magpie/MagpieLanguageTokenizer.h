#pragma once
// What every per-language Magpie tokenizer offers: text to token ids, and the ids of
// phoneme tokens a caller wrote between vertical bars.
//
//   std::vector<std::int32_t> ids = tokenizer.encode("Hello");

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "speech/tts/magpie/MagpieLanguage.h"

namespace VoxLattice {

class MagpieLanguageTokenizer {
 public:
  virtual ~MagpieLanguageTokenizer() = default;

  virtual MagpieLanguage language() const = 0;
  // Never fails; unknown characters are dropped or spelled.
  virtual std::vector<std::int32_t> encode(std::string_view text) const = 0;
  // MagpieError::invalidConstants for a token the map lacks.
  virtual std::vector<std::int32_t> encodeIpaTokens(const std::vector<std::string>& tokens) const = 0;
};

}  // namespace VoxLattice
