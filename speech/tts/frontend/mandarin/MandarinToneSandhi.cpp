/*
 * Rewrites tones in place in two passes: first bu and yi against the next syllable's tone, then
 * runs of third tones. Pass 1 never produces a 3, so pass 2 sees only the original third tones.
 */
#include "speech/tts/frontend/mandarin/MandarinToneSandhi.h"

namespace VoxLattice {

void MandarinToneSandhi::apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables) {
  if (syllables.size() < 2) return;
  for (size_t i = 0; i + 1 < syllables.size(); ++i) {
    MandarinPinyinNormalizer::Syllable& current = syllables[i];
    const int next = syllables[i + 1].tone;
    if (current.base == "bu" && current.tone == 4) {
      if (next == 4) current.tone = 2;
    } else if (current.base == "yi" && current.tone == 1) {
      if (next >= 1 && next <= 3) {
        current.tone = 4;
      } else if (next == 4) {
        current.tone = 2;
      }
    }
  }
  size_t runStart = 0;
  // Running i one past the end closes a run that reaches the last syllable.
  for (size_t i = 0; i <= syllables.size(); ++i) {
    if (i < syllables.size() && syllables[i].tone == 3) continue;
    // [runStart, i) is a maximal run of third tones (possibly empty).
    for (size_t k = runStart; k + 1 < i; ++k) syllables[k].tone = 2;
    runStart = i + 1;
  }
}

}  // namespace VoxLattice
