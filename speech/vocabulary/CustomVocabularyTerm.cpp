/*
 * Stores one vocabulary term with a lower-case copy of its text made once at construction, and
 * converts terms to and from JSON. Because text_ is private with no setter, the cached lower-case
 * form cannot drift from the text. toJson writes keys in a fixed order and omits absent optionals.
 * fromJson treats a missing or null key as absent and requires "text". Every wrong type throws a
 * nlohmann::json exception.
 */
#include "speech/vocabulary/CustomVocabularyTerm.h"

#include "speech/vocabulary/UnicodeText.h"

namespace VoxLattice {

CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight_,
                                           std::optional<std::vector<std::string>> aliases_,
                                           std::optional<std::vector<std::int64_t>> tokenIds_,
                                           std::optional<std::vector<std::int64_t>> ctcTokenIds_)
    : weight(weight_),
      aliases(std::move(aliases_)),
      tokenIds(std::move(tokenIds_)),
      ctcTokenIds(std::move(ctcTokenIds_)),
      text_(std::move(text)),
      textLowercased_(unicode::lowercased(text_)) {}

// ordered_json keeps insertion order, so "text" always comes first, followed by whichever of the
// four optionals are set.
nlohmann::ordered_json CustomVocabularyTerm::toJson() const {
  nlohmann::ordered_json object;
  object["text"] = text_;
  if (weight) object["weight"] = *weight;
  if (aliases) object["aliases"] = *aliases;
  if (tokenIds) object["tokenIds"] = *tokenIds;
  if (ctcTokenIds) object["ctcTokenIds"] = *ctcTokenIds;
  return object;
}

namespace {

const nlohmann::json* present(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  // A key holding null is treated exactly like a missing key.
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::vector<std::int64_t> integerList(const nlohmann::json& value, const char* key) {
  // Error id 302 is nlohmann's type-error code; the message names the key that was wrong.
  if (!value.is_array()) throw nlohmann::json::type_error::create(302, std::string(key) + " must be an array", &value);
  std::vector<std::int64_t> out;
  for (const auto& element : value) {
    // Whole numbers only: 1.5 or "1" is not a token id.
    if (!element.is_number_integer()) {
      throw nlohmann::json::type_error::create(302, std::string(key) + " must hold integers", &element);
    }
    // Integer JSON numbers outside the int64 range are not rejected here.
    out.push_back(element.get<std::int64_t>());
  }
  return out;
}

}  // namespace

CustomVocabularyTerm CustomVocabularyTerm::fromJson(const nlohmann::json& object) {
  if (!object.is_object()) throw nlohmann::json::type_error::create(302, "a term must be an object", &object);
  std::optional<float> weight;
  std::optional<std::vector<std::string>> aliases;
  std::optional<std::vector<std::int64_t>> tokenIds;
  std::optional<std::vector<std::int64_t>> ctcTokenIds;
  if (const auto* value = present(object, "weight")) {
    // Any JSON number is accepted, integer or not; a string such as "2" is rejected.
    if (!value->is_number()) throw nlohmann::json::type_error::create(302, "weight must be a number", value);
    // Stored as float, so a JSON 2 becomes 2.0f and is written back as 2.0.
    weight = value->get<float>();
  }
  // get throws a json type error unless the value is an array of strings.
  if (const auto* value = present(object, "aliases")) aliases = value->get<std::vector<std::string>>();
  if (const auto* value = present(object, "tokenIds")) tokenIds = integerList(*value, "tokenIds");
  if (const auto* value = present(object, "ctcTokenIds")) ctcTokenIds = integerList(*value, "ctcTokenIds");
  // "text" is read last; at() throws out_of_range when it is missing, and get throws a type error
  // when it is not a string.
  return CustomVocabularyTerm(object.at("text").get<std::string>(), weight, std::move(aliases), std::move(tokenIds),
                              std::move(ctcTokenIds));
}

}  // namespace VoxLattice
