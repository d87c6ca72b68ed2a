#pragma once
// Turns a text with inline SSML into plain text for a voice: sub elements become their
// alias, say-as elements the words of SayAsInterpreter, phoneme elements their content,
// with the phoneme string kept as a per-word override.
//
//   auto result = VoxLattice::SSMLProcessor::process("Say <phoneme ph='h ə l oʊ'>hello</phoneme> now");
//   // result.text == "Say hello now"; one override, wordIndex 1, tokens h ə l oʊ
//
// Word indexes count words in the processed text, so elements before a phoneme element
// (which may add or remove words) are already replaced when its words are counted.
// Every other markup stays in the text as it was.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "speech/tts/frontend/ssml/TtsPhoneticOverride.h"

namespace VoxLattice {

struct SSMLProcessingResult {
  std::string text;
  // One per phoneme element, by wordIndex (equal indexes: later elements first).
  std::vector<TtsPhoneticOverride> phoneticOverrides;

  bool operator==(const SSMLProcessingResult&) const = default;
};

class SSMLProcessor {
 public:
  SSMLProcessor() = delete;

  // Never fails; safe on any thread.
  static SSMLProcessingResult process(std::string_view text);

  // Words that end before byte `position` of `text`: runs of word characters (letters,
  // numbers, the apostrophes ' ʼ ‛ ‵ ′, emoji) followed by some other character. A word
  // running up to the position is not counted.
  static std::int64_t countWordsBeforeIndex(std::string_view text, std::size_t position);
  // The phoneme string trimmed of spaces and tabs, split at spaces (empty pieces
  // dropped), or the trimmed text alone when it has no space.
  static std::vector<std::string> tokenizePhonemes(std::string_view ph);
  // Whether any scalar of the character has the Emoji or Emoji_Presentation property
  // (which includes "#", "*" and the ASCII digits).
  static bool isEmoji(std::string_view character);
};

}  // namespace VoxLattice
