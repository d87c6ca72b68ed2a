#pragma once
// Groups the recogniser's sub-word tokens into words. A token whose text starts with the
// marker U+2581 begins a new word; a word runs from its first token's start to its last
// token's end, and its confidence is the mean over the tokens gathered for it.
//
//   buildWordTimings({{"▁hel", 1, 0.0, 0.2, 0.9f}, {"lo", 2, 0.2, 0.4, 0.7f}});
//   // {{"hello", 0.0, 0.4, 0.8f}}

#include <vector>

#include "speech-helper/SpeechResponse.h"
#include "speech/asr/TokenTiming.h"

namespace QuorvalenSpeechHelper {

std::vector<WordTiming> buildWordTimings(const std::vector<VoxLattice::TokenTiming>& tokens);

}  // namespace QuorvalenSpeechHelper
