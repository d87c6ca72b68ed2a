/*
 * Converts the vocabulary file's JSON to a CustomVocabularyConfig and back. Thresholds go through
 * optionalValue, which leaves missing or null keys empty and type-checks present ones. Terms are
 * delegated to CustomVocabularyTerm, and toJson writes only the fields that are set.
 */
#include "speech/vocabulary/CustomVocabularyConfig.h"

#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>

namespace VoxLattice {
namespace {

// Integer targets require a JSON integer, so "minTermLength": 4.0 throws; float targets accept any
// JSON number, including integers.
template <typename T>
std::optional<T> optionalValue(const nlohmann::json& root, const char* key) {
  const auto it = root.find(key);
  if (it == root.end() || it->is_null()) return std::nullopt;
  if constexpr (std::is_integral_v<T>) {
    if (!it->is_number_integer()) {
      throw nlohmann::json::type_error::create(302, std::string(key) + " must be an integer", &*it);
    }
  } else {
    if (!it->is_number()) throw nlohmann::json::type_error::create(302, std::string(key) + " must be a number", &*it);
  }
  return it->get<T>();
}

}  // namespace

nlohmann::ordered_json CustomVocabularyConfig::toJson() const {
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  if (alpha) root["alpha"] = *alpha;
  root["terms"] = nlohmann::ordered_json::array();
  for (const auto& term : terms) root["terms"].push_back(term.toJson());
  if (minCtcScore) root["minCtcScore"] = *minCtcScore;
  if (minSimilarity) root["minSimilarity"] = *minSimilarity;
  if (minCombinedConfidence) root["minCombinedConfidence"] = *minCombinedConfidence;
  if (minTermLength) root["minTermLength"] = *minTermLength;
  return root;
}

CustomVocabularyConfig CustomVocabularyConfig::fromJson(const nlohmann::json& root) {
  if (!root.is_object()) throw nlohmann::json::type_error::create(302, "a vocabulary must be an object", &root);
  CustomVocabularyConfig config;
  config.alpha = optionalValue<float>(root, "alpha");
  // at() throws nlohmann's out_of_range when "terms" is missing; alpha has already been checked by
  // then, so a bad alpha is reported first.
  const auto& terms = root.at("terms");
  if (!terms.is_array()) throw nlohmann::json::type_error::create(302, "terms must be an array", &terms);
  for (const auto& object : terms) config.terms.push_back(CustomVocabularyTerm::fromJson(object));
  config.minCtcScore = optionalValue<float>(root, "minCtcScore");
  config.minSimilarity = optionalValue<float>(root, "minSimilarity");
  config.minCombinedConfidence = optionalValue<float>(root, "minCombinedConfidence");
  config.minTermLength = optionalValue<std::int64_t>(root, "minTermLength");
  return config;
}

}  // namespace VoxLattice
