#include "speech/vocabulary/CtcMultiArray.h"

#include "speech/vocabulary/CtcBeamSearch.h"

namespace VoxLattice {

CtcLogProbs logProbRows(const platform::ml::MLMultiArray& logProbs) {
  const auto& shape = logProbs.shape();
  if (shape.size() < 3 || shape[0] < 1) return {};
  const std::int64_t frames = shape[1];
  const std::int64_t vocabularySize = shape[2];
  // Elements past the first two dimensions (a rank above 3) belong to the vocabulary axis's
  // inner dimensions; the row-major index of (0, t, v) is t * V + v times their product.
  std::int64_t inner = 1;
  for (size_t d = 3; d < shape.size(); ++d) inner *= shape[d];
  CtcLogProbs rows(static_cast<size_t>(frames), std::vector<float>(static_cast<size_t>(vocabularySize)));
  for (std::int64_t t = 0; t < frames; ++t) {
    for (std::int64_t v = 0; v < vocabularySize; ++v) {
      rows[static_cast<size_t>(t)][static_cast<size_t>(v)] =
          static_cast<float>(logProbs.value((t * vocabularySize + v) * inner));
    }
  }
  return rows;
}

std::string ctcBeamSearch(const platform::ml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus,
                          std::int64_t blankId, int tokenCandidates) {
  return ctcBeamSearch(logProbRows(logProbs), vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId, tokenCandidates);
}

std::string ctcGreedyDecode(const platform::ml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary,
                            std::int64_t blankId) {
  return ctcGreedyDecode(logProbRows(logProbs), vocabulary, blankId);
}

}  // namespace VoxLattice
