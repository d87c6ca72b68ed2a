#pragma once
// Keyword spotting over CTC log-probabilities by dynamic programming: the best
// placement of a keyword's tokens, in order, on frames of the matrix. The wildcard id
// (-1) matches any frame at no cost and does not count when a score is normalised.
//
//   auto match = CtcDPAlgorithm::ctcWordSpotConstrained(logProbs, tokens, 40, 90);
//   match.score;  // mean log-probability of the placed tokens

#include <cstdint>
#include <string>
#include <vector>

#include "speech/vocabulary/CtcTokenText.h"

namespace VoxLattice {

// logProbs[t][v]: natural-log probability of token v at frame t.
using CtcLogProbs = std::vector<std::vector<float>>;

namespace CtcDPAlgorithm {

struct DPTables {
  std::vector<std::vector<float>> dp;                // (T+1) x (N+1)
  std::vector<std::vector<std::int64_t>> backtrack;  // frame where column j's token was placed
  std::vector<std::vector<std::int64_t>> lastMatch;  // that frame + 1
};

struct Match {
  float score;
  std::int64_t startFrame;  // the frame of the keyword's last token
  std::int64_t endFrame;    // startFrame + 1
};

// Needs at least one frame and one token.
DPTables fillDPTable(const CtcLogProbs& logProbs, const std::vector<std::int64_t>& keywordTokens);
std::int64_t nonWildcardCount(const std::vector<std::int64_t>& keywordTokens);
// The best placement inside the frames [searchStartFrame, searchEndFrame), clipped to
// the matrix; frames in full-matrix coordinates. Score -inf when it cannot fit.
Match ctcWordSpotConstrained(const CtcLogProbs& logProbs, const std::vector<std::int64_t>& keywordTokens,
                             std::int64_t searchStartFrame, std::int64_t searchEndFrame);
// The best placement in the whole matrix when its normalised score reaches minScore
// (a list of at most one match).
std::vector<Match> ctcWordSpotMultiple(const CtcLogProbs& logProbs, const std::vector<std::int64_t>& keywordTokens,
                                       float minScore, bool mergeOverlap);

}  // namespace CtcDPAlgorithm

// Argmax per frame, repeats collapsed (a blank separates them), blanks removed.
std::string ctcGreedyDecode(const CtcLogProbs& logProbs, const CtcVocabulary& vocabulary, std::int64_t blankId);

}  // namespace VoxLattice
