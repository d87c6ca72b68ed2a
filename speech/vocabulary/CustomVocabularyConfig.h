#pragma once
// The vocabulary JSON file as written: the terms and whichever thresholds the file sets.
// CustomVocabularyContext::load fills the missing thresholds with their defaults.
//
//   auto config = CustomVocabularyConfig::fromJson(nlohmann::json::parse(text));
//   config.minTermLength = 4;
//   std::string out = config.toJson().dump();

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <vector>

#include "speech/vocabulary/CustomVocabularyTerm.h"

namespace VoxLattice {

struct CustomVocabularyConfig {
  std::optional<float> alpha;
  std::vector<CustomVocabularyTerm> terms;
  std::optional<float> minCtcScore;
  std::optional<float> minSimilarity;
  std::optional<float> minCombinedConfidence;
  std::optional<std::int64_t> minTermLength;

  // Keys in the order above; absent thresholds are left out, terms as
  // CustomVocabularyTerm::toJson writes them.
  nlohmann::ordered_json toJson() const;
  // "terms" is required; a missing or null threshold stays absent and unknown keys are
  // ignored. Throws nlohmann::json::exception when the root is not an object, "terms" or
  // a term is missing or malformed, or a threshold is not a number ("minTermLength": not
  // an integer).
  static CustomVocabularyConfig fromJson(const nlohmann::json& root);
};

}  // namespace VoxLattice
