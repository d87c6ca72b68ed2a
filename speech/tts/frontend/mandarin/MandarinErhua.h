#pragma once
// Joins each separate "er" syllable to the syllable before it (erhua), in place.
//
//   std::vector<Syllable> s = {{"hua", 1}, {"er", 2}};
//   MandarinErhua::merge(s);  // {{"hua", 1, erhua = true}}

#include <vector>

#include "speech/tts/frontend/mandarin/MandarinPinyinNormalizer.h"

namespace VoxLattice {

class MandarinErhua {
 public:
  // Walking from the end, an "er" after a syllable with a non-empty base other than "er"
  // sets that syllable's erhua flag and is removed (the merged syllable keeps its tone).
  // An "er" at the start or after another "er" stays.
  static void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);
};

}  // namespace VoxLattice
