#pragma once
// Tone sandhi that knows word boundaries and part-of-speech tags, for callers that
// have them: A不A keeps its 不 at tone 4, a lone 一 tagged "m" (numeral) keeps tone 1,
// and third-tone runs change inside words first, then across word boundaries.
//
//   std::vector<Syllable> s = {{"shi", 4}, {"bu", 4}, {"shi", 4}};
//   MandarinToneSandhiPOS::apply(s, {{0, 1}, {1, 2}, {2, 3}}, {"v", "d", "v"});  // bu stays 4

#include <cstddef>
#include <string>
#include <vector>

#include "speech/tts/frontend/mandarin/MandarinPinyinNormalizer.h"

namespace VoxLattice {

class MandarinToneSandhiPOS {
 public:
  // A word: the half-open range [start, end) of syllable positions.
  struct WordRange {
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const WordRange&) const = default;
  };

  // tags: one part-of-speech tag per word. Passing a different number of tags than
  // words, or a range that does not lie inside the syllables (start <= end <= count), is
  // a programming error: it asserts, and without assertions the syllables stay unchanged.
  static void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, const std::vector<WordRange>& words,
                    const std::vector<std::string>& tags);
};

}  // namespace VoxLattice
