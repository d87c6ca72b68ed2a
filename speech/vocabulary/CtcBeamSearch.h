#pragma once
// CTC prefix beam search: per-frame CTC log-probabilities to text. Every hypothesis is
// a token-id prefix (blanks removed, repeats collapsed) whose probability is split into
// the part ending in a blank frame and the part ending in its last token, so the same
// prefix reached along different alignments is merged. An optional word bigram model
// rescores a hypothesis each time it completes a word.
//
//   std::string text = ctcBeamSearch(logProbs, vocabulary, &lm, 8, 0.5f, 1.0f, 1024, 10);

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "speech/vocabulary/ARPALanguageModel.h"
#include "speech/vocabulary/CtcTokenText.h"

namespace VoxLattice {

// log(e^a + e^b), exact when either is minus infinity.
float logAddExp(float a, float b);

struct CtcBeam {
  std::vector<std::int64_t> prefix;
  float pBlank;     // alignments of prefix whose last frame is blank
  float pNonBlank;  // alignments of prefix whose last frame is its last token
  float lmScore = 0;
  std::vector<std::string> wordPieces;  // token texts of the word being built
  std::optional<std::string> prevWord;  // context of the next bigram

  float totalAcoustic() const { return logAddExp(pBlank, pNonBlank); }
  float total() const { return totalAcoustic() + lmScore; }
  std::optional<std::int64_t> lastToken() const { return prefix.empty() ? std::nullopt : std::optional(prefix.back()); }
};

// `logProbs[t][v]`: natural-log probability of token v at frame t; every frame at least
// as long as the first. Never throws; empty input gives an empty string.
std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus,
                          std::int64_t blankId, int tokenCandidates);

}  // namespace VoxLattice
