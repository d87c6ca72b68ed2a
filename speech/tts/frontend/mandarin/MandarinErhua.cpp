/*
 * Folds standalone "er" syllables into the preceding syllable's erhua flag, scanning from the end
 * so an erase never shifts an index still to be visited.
 */
#include "speech/tts/frontend/mandarin/MandarinErhua.h"

namespace VoxLattice {

void MandarinErhua::merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables) {
  if (syllables.size() < 2) return;
  size_t i = syllables.size() - 1;
  while (i >= 1) {
    MandarinPinyinNormalizer::Syllable& previous = syllables[i - 1];
    if (syllables[i].base == "er" && !previous.base.empty() && previous.base != "er") {
      previous.erhua = true;
      syllables.erase(syllables.begin() + static_cast<std::ptrdiff_t>(i));
      // Go on in front of the merged syllable.
      if (i < 2) break;
      // Syllable i-1 just took the flag and cannot be "er", so the scan resumes at i-2.
      i -= 2;
    } else {
      --i;
    }
  }
}

}  // namespace VoxLattice
