/*
 * Checks that the tags and word ranges fit the syllables, then runs the bu/yi pass and the
 * third-tone pass, in that order, on the same vector. The bu/yi pass maps each position to a word
 * so that a yi can see its word's length and tag. The third-tone pass works inside each word
 * first, then across neighbouring words in list order.
 */
#include "speech/tts/frontend/mandarin/MandarinToneSandhiPOS.h"

#include <cassert>
#include <optional>

namespace VoxLattice {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;
using WordRange = MandarinToneSandhiPOS::WordRange;

void applyBuYiSandhi(std::vector<Syllable>& syllables, const std::vector<WordRange>& words,
                     const std::vector<std::string>& tags) {
  // The word of each position; where ranges overlap the later word wins.
  std::vector<std::optional<size_t>> wordOf(syllables.size());
  for (size_t w = 0; w < words.size(); ++w) {
    for (size_t i = words[w].start; i < words[w].end; ++i) wordOf[i] = w;
  }
  for (size_t i = 0; i + 1 < syllables.size(); ++i) {
    Syllable& current = syllables[i];
    const int next = syllables[i + 1].tone;
    if (current.base == "bu" && current.tone == 4) {
      // In A不A the bases on both sides are equal, as in shi bu shi, so bu stays at 4 even before a
      // fourth tone.
      const bool aBuA = i > 0 && syllables[i - 1].base == syllables[i + 1].base;
      if (next == 4 && !aBuA) current.tone = 2;
    } else if (current.base == "yi" && current.tone == 1) {
      if (wordOf[i]) {
        const WordRange& word = words[*wordOf[i]];
        // A one-syllable word tagged m skips both yi rules; a yi in a longer word or in no word
        // falls through to them.
        if (word.end - word.start == 1 && tags[*wordOf[i]] == "m") continue;
      }
      if (next >= 1 && next <= 3) {
        current.tone = 4;
      } else if (next == 4) {
        current.tone = 2;
      }
    }
  }
}

void applyThirdToneSandhi(std::vector<Syllable>& syllables, const std::vector<WordRange>& words) {
  for (const WordRange& word : words) {
    size_t runStart = word.start;
    for (size_t i = word.start; i <= word.end; ++i) {
      if (i < word.end && syllables[i].tone == 3) continue;
      for (size_t k = runStart; k + 1 < i; ++k) syllables[k].tone = 2;
      runStart = i + 1;
    }
  }
  for (size_t k = 0; k + 1 < words.size(); ++k) {
    const WordRange& left = words[k];
    const WordRange& right = words[k + 1];
    // An empty word skips both pairs it belongs to. With words {0,1},{1,1},{1,2} the ni hao
    // boundary is never compared, so both stay 3.
    if (left.start == left.end || right.start == right.end) continue;
    // Traced on mai hao jiu as {0,1},{1,3}: the inner pass already made hao 2, so mai stays 3.
    if (syllables[left.end - 1].tone == 3 && syllables[right.start].tone == 3) syllables[left.end - 1].tone = 2;
  }
}

}  // namespace

void MandarinToneSandhiPOS::apply(std::vector<Syllable>& syllables, const std::vector<WordRange>& words,
                                  const std::vector<std::string>& tags) {
  if (syllables.size() < 2) return;
  bool wellFormed = tags.size() == words.size();
  for (const WordRange& word : words) {
    wellFormed = wellFormed && word.start <= word.end && word.end <= syllables.size();
  }
  assert(wellFormed && "MandarinToneSandhiPOS: one tag per word and word ranges inside the syllables");
  if (!wellFormed) return;
  applyBuYiSandhi(syllables, words, tags);
  applyThirdToneSandhi(syllables, words);
}

}  // namespace VoxLattice
