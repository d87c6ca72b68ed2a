#pragma once
// The multi-array forms of the CTC decoders: a [batch, frames, vocabulary] array of
// log-probabilities (first batch item used) turned into the nested rows they take.
//
//   std::string text = ctcBeamSearch(encoderOutput, vocabulary, nullptr, 8, 0, 0, blank, 10);

#include <cstdint>
#include <string>

#include "platform/ml/MLMultiArray.h"
#include "speech/vocabulary/ARPALanguageModel.h"
#include "speech/vocabulary/CtcDPAlgorithm.h"

namespace VoxLattice {

// Rows of the first batch item of a rank-3 (or higher) array, read through its strides
// and element type; empty for an array of lower rank.
CtcLogProbs logProbRows(const platform::ml::MLMultiArray& logProbs);

std::string ctcBeamSearch(const platform::ml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus,
                          std::int64_t blankId, int tokenCandidates);
std::string ctcGreedyDecode(const platform::ml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary,
                            std::int64_t blankId);

}  // namespace VoxLattice
