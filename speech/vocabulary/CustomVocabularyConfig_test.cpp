/*
 * Tests CustomVocabularyConfig's JSON round trip. toJson writes keys in a fixed order and leaves
 * absent optionals out, and fromJson reads the text back to the same dump. A null or unknown key
 * leaves a field absent, and a wrong shape throws nlohmann::json::exception.
 */
#include "speech/vocabulary/CustomVocabularyConfig.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace VoxLattice {
namespace {

TEST(CustomVocabularyConfig, writesFieldsInOrderAndReadsThemBack) {
  CustomVocabularyConfig config;
  config.alpha = 0.75f;
  config.terms.emplace_back("Ada", 2.0f, std::vector<std::string>{"ader"});
  // Only ctcTokenIds is given; the three nullopts (weight, aliases, tokenIds) keep those keys out
  // of the dump.
  config.terms.emplace_back("Quorvalen", std::nullopt, std::nullopt, std::nullopt, std::vector<std::int64_t>{3, 4});
  config.minCtcScore = -8.0f;
  config.minSimilarity = 0.5f;
  config.minCombinedConfidence = 0.25f;
  config.minTermLength = 4;
  const std::string text = config.toJson().dump();
  // Top-level order is alpha, terms, then the four thresholds, and a whole float such as 2.0f is
  // written as "2.0".
  EXPECT_EQ(text, R"({"alpha":0.75,"terms":[{"text":"Ada","weight":2.0,"aliases":["ader"]},)"
                  R"({"text":"Quorvalen","ctcTokenIds":[3,4]}],"minCtcScore":-8.0,"minSimilarity":0.5,)"
                  R"("minCombinedConfidence":0.25,"minTermLength":4})");

  const auto back = CustomVocabularyConfig::fromJson(nlohmann::json::parse(text));
  EXPECT_EQ(back.alpha, 0.75f);
  ASSERT_EQ(back.terms.size(), 2u);
  EXPECT_EQ(back.terms[0].aliases, (std::vector<std::string>{"ader"}));
  EXPECT_EQ(back.terms[1].textLowercased(), "quorvalen");
  EXPECT_EQ(back.terms[1].ctcTokenIds, (std::vector<std::int64_t>{3, 4}));
  EXPECT_EQ(back.minTermLength, 4);
  // Dumping the parsed config again must give byte-identical text, so both key order and number
  // formatting survive.
  EXPECT_EQ(back.toJson().dump(), text);
}

TEST(CustomVocabularyConfig, missingThresholdsStayAbsent) {
  // A null value counts as absent, and the unknown key "x" is ignored, so only "terms" is written
  // back.
  const auto config =
      CustomVocabularyConfig::fromJson(nlohmann::json::parse(R"({"terms": [], "minSimilarity": null, "x": 1})"));
  EXPECT_FALSE(config.alpha || config.minCtcScore || config.minSimilarity || config.minCombinedConfidence ||
               config.minTermLength);
  EXPECT_EQ(config.toJson().dump(), R"({"terms":[]})");
}

TEST(CustomVocabularyConfig, rejectsMalformedValues) {
  // The cases are: terms missing, a top-level array, terms as an object, alpha as a string, a
  // fractional minTermLength, and a term without text.
  for (const char* text : {R"({"alpha": 1})", R"([])", R"({"terms": {}})", R"({"terms": [], "alpha": "0.5"})",
                           R"({"terms": [], "minTermLength": 2.5})", R"({"terms": [{"weight": 1}]})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(CustomVocabularyConfig::fromJson(nlohmann::json::parse(text)), nlohmann::json::exception);
  }
}

}  // namespace
}  // namespace VoxLattice
