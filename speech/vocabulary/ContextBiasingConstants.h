/*
 * Holds the context-biasing tuning values as inline constexpr constants, so every including file
 * shares one definition usable in constant expressions. The only logic is rescorerConfig, which
 * maps a vocabulary size to a similarity and cbw pair. Its large-vocabulary branch uses literals
 * rather than named constants. Changing minSimilarityFloor or defaultCbw therefore alters only the
 * small branch.
 */
#pragma once
// The custom-vocabulary tuning numbers, in one place.
//
//   auto config = ContextBiasingConstants::rescorerConfig(terms.size());

#include <cstdint>

namespace VoxLattice::ContextBiasingConstants {

inline constexpr std::int64_t wildcardTokenId = -1;  // matches any frame at no cost
inline constexpr std::int64_t defaultBlankId = 1024;
inline constexpr float defaultMinSpotterScore = -15.0f;
inline constexpr float defaultMinVocabCtcScore = -12.0f;
inline constexpr float ctcTemperature = 1.0f;
inline constexpr float blankBias = 0.0f;
inline constexpr float minSimilarityFloor = 0.5f;
inline constexpr float defaultMinSimilarity = 0.52f;
inline constexpr float defaultMinCombinedConfidence = 0.54f;
inline constexpr float lengthRatioThreshold = 0.75f;
inline constexpr float shortWordSimilarity = 0.8f;
inline constexpr float stopwordSpanSimilarity = 0.85f;
inline constexpr float defaultCbw = 3.0f;
inline constexpr float defaultAlpha = 0.5f;
inline constexpr double defaultMarginSeconds = 0.5;
inline constexpr std::int64_t largeVocabThreshold = 10;
inline constexpr std::int64_t baselineTokenCountForThreshold = 3;
inline constexpr float thresholdRelaxationPerToken = 1.0f;
inline constexpr std::int64_t defaultReferenceTokenCount = 3;
inline constexpr bool defaultUseAdaptiveThresholds = true;
inline constexpr std::int64_t shortWordMaxLength = 4;
inline constexpr bool useBkTree = false;
inline constexpr std::int64_t bkTreeMaxDistance = 3;

// The pair rescorerConfig returns; the defaulted equality compares both floats exactly, which
// suits checks against literal pairs.
struct VocabSizeConfig {
  float minSimilarity;
  float cbw;
  friend bool operator==(const VocabSizeConfig&, const VocabSizeConfig&) = default;
};

// Vocabularies above largeVocabThreshold terms: (0.6, 2.5); otherwise (0.5, 3.0).
constexpr VocabSizeConfig rescorerConfig(std::int64_t vocabSize) {
  // The test is strict: 10 terms give {0.5, 3.0}, 11 give {0.6, 2.5}, and zero or negative sizes
  // take the small branch.
  return vocabSize > largeVocabThreshold ? VocabSizeConfig{0.6f, 2.5f}
                                         : VocabSizeConfig{minSimilarityFloor, defaultCbw};
}

}  // namespace VoxLattice::ContextBiasingConstants
