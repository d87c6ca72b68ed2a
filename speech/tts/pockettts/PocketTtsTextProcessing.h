#pragma once
// Cuts PocketTTS input text into chunks within a token budget (sentence boundaries
// first, then clause marks, then words; never inside a word) and turns a chunk into the
// exact text that is tokenised, with the number of frames to generate after the end of
// speech. French (french24L) has its own abbreviations and quote marks.
//
//   auto chunks = PocketTtsTextProcessing::chunkTextWithMetadata(text, tokenizer, 50, PocketTtsLanguage::english);
//   auto [spoken, framesAfterEos] = PocketTtsTextProcessing::normalizeText(chunks[0].text,
//                                                                         chunks[0].isMidSentence, language);
//
// Pure functions of their arguments.

#include <string>
#include <string_view>
#include <vector>

#include "speech/tts/pockettts/PocketTtsLanguage.h"
#include "speech/tts/pockettts/SentencePieceTokenizer.h"

namespace VoxLattice {

class PocketTtsTextProcessing {
 public:
  PocketTtsTextProcessing() = delete;

  struct TextChunk {
    std::string text;            // quotes unified, not yet normalised
    bool isMidSentence = false;  // continues a sentence cut for length: spoken without sentence treatment
    bool operator==(const TextChunk&) const = default;
  };

  struct NormalizedText {
    std::string text;
    int framesAfterEos = 0;
    bool operator==(const NormalizedText&) const = default;
  };

  // Never empty: an empty text gives one empty chunk.
  static std::vector<TextChunk> chunkTextWithMetadata(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                                      int maxTokens, PocketTtsLanguage language);
  // Collapses white space; unless mid-sentence, drops trailing clause marks, capitalises
  // the first letter and ends with a sentence mark. A text of fewer than 5 words is put
  // after eight spaces and gets 3 frames after the end of speech; any other text gets 1.
  static NormalizedText normalizeText(std::string_view text, bool isMidSentence, PocketTtsLanguage language);

  // The steps of chunking, for tests.
  static std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language);
  static std::vector<std::string> splitOversizedSentence(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                                         int maxTokens);
  static std::vector<std::string> splitAtClauseBoundaries(std::string_view text);
  static std::vector<std::string> splitAtWordBoundaries(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                                        int maxTokens);
};

}  // namespace VoxLattice
