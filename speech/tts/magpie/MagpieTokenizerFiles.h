#pragma once
// The tokenizer files each Magpie language reads, in the repository's "tokenizer" folder.
//
//   MagpieTokenizerFiles::files(MagpieLanguage::french);   // {"french_chartokenizer_token2id.json"}

#include <string>
#include <vector>

#include "speech/tts/magpie/MagpieLanguage.h"

namespace VoxLattice::MagpieTokenizerFiles {

// "english_phoneme", "french_chartokenizer", ...
std::string tokenizerName(MagpieLanguage language);
// The files in the order the tokenizer reads them.
std::vector<std::string> files(MagpieLanguage language);

}  // namespace VoxLattice::MagpieTokenizerFiles
