#pragma once
// Steers decoded tokens towards the script of a language hint. When a predicted token's text
// does not fit the script, the best of the joint model's top-K candidates that does fit takes
// its place, with a probability recomputed over the K logits.
//
//   int token = 1234;  float confidence = 0.8f;
//   TokenLanguageFilter::filterDecision(token, confidence, topKIds, topKLogits, Language::russian,
//                                       vocabulary, /*blankId=*/8192);
//
// Token texts are tested without the vocabulary's word-boundary marker U+2581. The tests walk
// the UTF-8 text scalar by scalar; a byte sequence that is not valid UTF-8 fits no script.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "speech/asr/Language.h"

namespace VoxLattice::TokenLanguageFilter {

// True when every Unicode scalar of `text` lies in a range the script allows; true for "".
//   latin:    U+0020-007F, U+00A0-00FF, U+0100-024F, U+0300-036F, U+1E00-1EFF
//   cyrillic: U+0020-0040, U+005B-0060, U+007B-007F, U+0400-04FF (no ASCII letters)
bool matches(std::string_view text, Script script);

struct Replacement {
  int tokenId = 0;
  float probability = 0.0f;
};

// The top-K candidate with the greatest logit whose text fits `preferredScript` (the earliest
// on a tie), with its softmax probability over all K logits; none when no candidate fits.
// Only the first min(ids, logits) positions are used.
std::optional<Replacement> filterTopK(std::span<const int> topKIds, std::span<const float> topKLogits,
                                      const std::unordered_map<int, std::string>& vocabulary, Script preferredScript);

// The decoder's filter of one decision (token id and confidence, both replaced in place).
// Leaves them alone for the blank, without a language, an empty vocabulary or top-K lists, for
// a token the vocabulary lacks or whose text is only the marker, and for a token that fits.
// A replacement's probability is clamped into [0, 1], and 0 when not finite.
void filterDecision(int& tokenId, float& confidence, std::span<const int> topKIds, std::span<const float> topKLogits,
                    std::optional<Language> language, const std::unordered_map<int, std::string>& vocabulary,
                    int blankId);

}  // namespace VoxLattice::TokenLanguageFilter
