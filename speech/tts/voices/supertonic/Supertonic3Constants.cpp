/*
 * Answers language questions against the constant tables by linear, exact, case-sensitive lookup,
 * and picks the per-chunk character limit from the CJK table.
 */
#include "speech/tts/voices/supertonic/Supertonic3Constants.h"

#include <algorithm>

namespace VoxLattice::Supertonic3Constants {

bool isAvailableLanguage(std::string_view code) {
  return std::find(availableLanguages.begin(), availableLanguages.end(), code) != availableLanguages.end();
}

bool isCjkLanguage(std::string_view code) {
  return std::find(cjkLanguages.begin(), cjkLanguages.end(), code) != cjkLanguages.end();
}

// Any code not in cjkLanguages, listed or not, gets 110.
int maxChunkLength(std::string_view code) { return isCjkLanguage(code) ? maxChunkLengthCJK : maxChunkLengthLatin; }

}  // namespace VoxLattice::Supertonic3Constants
