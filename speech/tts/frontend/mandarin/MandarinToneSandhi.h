#pragma once
// The tone changes of spoken Mandarin over a run of syllables, in place: 不 (bu) and
// 一 (yi) before certain tones, then third tone before third tone.
//
//   std::vector<Syllable> s = {{"ni", 3}, {"hao", 3}};
//   MandarinToneSandhi::apply(s);  // ni 2, hao 3

#include <vector>

#include "speech/tts/frontend/mandarin/MandarinPinyinNormalizer.h"

namespace VoxLattice {

class MandarinToneSandhi {
 public:
  // Pass 1, left to right against the next syllable's current tone: bu 4 before tone 4
  // becomes 2; yi 1 becomes 4 before tones 1-3 and 2 before tone 4. Pass 2: in every run
  // of two or more third tones all but the last become 2. Tones outside 1-5 match no rule.
  static void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);
};

}  // namespace VoxLattice
