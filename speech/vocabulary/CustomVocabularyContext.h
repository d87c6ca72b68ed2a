#pragma once
// A loaded custom vocabulary: its terms and the five scoring thresholds, from a JSON
// file, a one-term-per-line text file ("term" or "term: alias, alias"), or directly.
//
//   auto vocabulary = CustomVocabularyContext::load("/home/me/vocabulary.json");
//   for (const auto& term : vocabulary.terms) term.text();

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "speech/vocabulary/ContextBiasingConstants.h"
#include "speech/vocabulary/CustomVocabularyTerm.h"

namespace VoxLattice {

struct CustomVocabularyContext {
  std::vector<CustomVocabularyTerm> terms;
  float alpha = ContextBiasingConstants::defaultAlpha;
  float minCtcScore = ContextBiasingConstants::defaultMinVocabCtcScore;
  float minSimilarity = ContextBiasingConstants::defaultMinSimilarity;
  float minCombinedConfidence = ContextBiasingConstants::defaultMinCombinedConfidence;
  std::int64_t minTermLength = 3;

  // The JSON file: {"terms": [{"text": ..., "weight", "aliases", "tokenIds",
  // "ctcTokenIds"}], "alpha", "minCtcScore", "minSimilarity", "minCombinedConfidence",
  // "minTermLength"}. Throws std::runtime_error when the file cannot be read, and
  // nlohmann::json::exception for malformed JSON, a missing key or a wrong type.
  static CustomVocabularyContext load(const std::filesystem::path& path);
  // The text format; throws std::runtime_error when the file cannot be read or is not UTF-8.
  static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& path);

  // Cleans one term text and says what looks wrong with it. Only control characters
  // change the text: then every white space but the plain space is dropped.
  static std::pair<std::string, std::vector<std::string>> sanitizeVocabularyTerm(const std::string& text);
};

}  // namespace VoxLattice
