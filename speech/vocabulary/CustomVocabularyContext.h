#pragma once
// A loaded custom vocabulary: its terms and the five scoring thresholds, from a JSON
// file, a one-term-per-line text file ("term" or "term: alias, alias"), or directly.
//
//   auto vocabulary = CustomVocabularyContext::load("/home/me/vocabulary.json");
//   for (const auto& term : vocabulary.terms) term.text();
//
//   auto [vocab, models] = CustomVocabularyContext::loadWithCtcTokens("/home/me/terms.txt",
//                                                                     CtcModelVariant::ctc110m);

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "speech/vocabulary/BpeTokenizer.h"
#include "speech/vocabulary/ContextBiasingConstants.h"
#include "speech/vocabulary/CtcModels.h"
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
  // The text format with every term's CTC token ids, and the variant's CTC models: the
  // models are fetched into their default cache folder when incomplete and loaded from
  // it, and the terms are encoded with that folder's tokenizer. Errors of the download,
  // the model load, the file and the tokenizer (CtcTokenizerError) pass through.
  static std::pair<CustomVocabularyContext, CtcModels> loadWithCtcTokens(const std::string& path,
                                                                         CtcModelVariant ctcVariant);

  // The same vocabulary with each term's text encoded as its ctcTokenIds and tokenIds
  // absent; text, weight and aliases are kept, aliases get no ids.
  CustomVocabularyContext withCtcTokenIds(const CtcTokenizer& tokenizer) const;

  // Cleans one term text and says what looks wrong with it. Only control characters
  // change the text: then every white space but the plain space is dropped.
  static std::pair<std::string, std::vector<std::string>> sanitizeVocabularyTerm(const std::string& text);
};

}  // namespace VoxLattice
