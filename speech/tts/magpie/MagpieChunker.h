#pragma once
// Cuts Magpie input text into chunks estimated to need at most 220 audio code frames
// (characters times a per-language factor): sentences (ICU, abbreviations kept), short
// neighbours joined, long sentences cut at clause marks, then at English connectives,
// then between words.
//
//   auto chunks = MagpieChunker::chunk("First sentence. Second one!", MagpieLanguage::english);

#include <string>
#include <string_view>
#include <vector>

#include "speech/tts/magpie/MagpieLanguage.h"
#include "speech/tts/magpie/MagpieTextChunk.h"

namespace VoxLattice::MagpieChunker {

inline constexpr int maxCodesPerChunk = 220;
inline constexpr int mergeBelowCodes = 30;
inline constexpr int pauseSentenceMs = 250;
inline constexpr int pauseClauseMs = 80;
inline constexpr int pauseParagraphMs = 450;
inline constexpr int pauseDefaultMs = 100;

// The chunks in text order; blank text gives none. Never fails.
std::vector<MagpieTextChunk> chunk(std::string_view text, MagpieLanguage language);

// ceil(factor x characters): 3.0 for Vietnamese, 7.0 for Mandarin and Hindi, else 2.3.
int estimatedCodes(std::string_view text, MagpieLanguage language);

// The trimmed, non-empty sentences of the text.
std::vector<std::string> splitSentences(std::string_view text, MagpieLanguage language);

}  // namespace VoxLattice::MagpieChunker
