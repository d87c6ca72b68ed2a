#pragma once
// One custom-vocabulary term: the text the transcript should contain, optional
// spellings or mis-hearings of it (aliases), an optional weight and optional token ids.
//
//   CustomVocabularyTerm term("Quorvalen", std::nullopt, {{"corvalen"}});
//   term.textLowercased();  // "quorvalen"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace VoxLattice {

class CustomVocabularyTerm {
 public:
  explicit CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                                std::optional<std::vector<std::string>> aliases = std::nullopt,
                                std::optional<std::vector<std::int64_t>> tokenIds = std::nullopt,
                                std::optional<std::vector<std::int64_t>> ctcTokenIds = std::nullopt);

  const std::string& text() const { return text_; }
  // Full Unicode lower-case mapping of text(), the same in every locale.
  const std::string& textLowercased() const { return textLowercased_; }

  std::optional<float> weight;
  std::optional<std::vector<std::string>> aliases;
  std::optional<std::vector<std::int64_t>> tokenIds;
  std::optional<std::vector<std::int64_t>> ctcTokenIds;

  // Keys "text", "weight", "aliases", "tokenIds", "ctcTokenIds"; absent ones left out.
  nlohmann::ordered_json toJson() const;
  // Throws nlohmann::json::exception when "text" is missing or a value has the wrong type.
  static CustomVocabularyTerm fromJson(const nlohmann::json& object);

 private:
  std::string text_;
  std::string textLowercased_;
};

}  // namespace VoxLattice
