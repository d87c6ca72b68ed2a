/*
 * Tests CustomVocabularyContext end to end. It covers the sanitiser's cleaning and warnings, and
 * JSON loading with defaults, logged warnings and alias filtering. It also checks the errors for
 * malformed JSON and a missing file, and how the text format parses lines and aliases.
 * CustomVocabularyTerm's JSON form is tested too. loadWithCtcTokens runs against a fake model hub
 * on the loopback address, including cache reuse and a missing tokenizer.
 */
#include "speech/vocabulary/CustomVocabularyContext.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "speech/foundation/ModelNames.h"
#include "testing/CtcModelBuilder.h"
#include "testing/FakeModelHub.h"
#include "testing/OutputCapture.h"
#include "testing/ScopedEnvironment.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using Warnings = std::vector<std::string>;

TEST(CustomVocabularyContext, sanitizerWarnings) {
  struct Case {
    std::string text;
    std::string sanitized;
    Warnings warnings;
  };
  // "  spaced  " comes back untouched with no warnings: the sanitiser does not trim, and spaces
  // are ordinary characters.
  const Case cases[] = {
      {"Quorvalen", "Quorvalen", {}},
      {"Caf\xC3\xA9", "Caf\xC3\xA9", {"contains diacritics - consider adding ASCII alias"}},
      {"GPT-4", "GPT-4", {"contains numbers", "contains unusual characters"}},
      {"O'Neil", "O'Neil", {}},
      {"  spaced  ", "  spaced  ", {}},
      {"\t", "", {"contains control characters"}},
      // A control character drops every white space but the plain space; the control stays.
      {"a\tb c\x07", "ab c\x07", {"contains control characters", "contains unusual characters"}},
      {"C++", "C++", {"contains unusual characters"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Warnings are compared as an ordered list, so the order in which the sanitiser pushes them is
    // part of the contract.
    const auto [sanitized, warnings] = CustomVocabularyContext::sanitizeVocabularyTerm(c.text);
    EXPECT_EQ(sanitized, c.sanitized);
    EXPECT_EQ(warnings, c.warnings);
  }
}

std::filesystem::path write(const voxl::testing::TempDir& dir, const std::string& name, const std::string& text) {
  // Written in binary mode so CR LF sequences reach the file byte for byte.
  std::ofstream(dir.path() / name, std::ios::binary) << text;
  return dir.path() / name;
}

TEST(CustomVocabularyContext, loadsJsonWithDefaultsWarningsAndAliases) {
  voxl::testing::TempDir dir;
  // minTermLength is set explicitly and every other threshold is omitted. "\t" must vanish after
  // sanitising, and the unknown key on GPT-4 must be ignored.
  const auto path = write(dir, "v.json", R"({"minTermLength": 5, "terms": [
      {"text": "Caf\u00e9", "aliases": ["", "cafe"]},
      {"text": "\t"},
      {"text": "GPT-4", "weight": 2, "aliases": [""], "tokenIds": [1, 2], "unknown": true}]})");
  // Logger warnings go to standard error, which is captured here to check the messages.
  voxl::testing::OutputCapture log(STDERR_FILENO);
  const auto context = CustomVocabularyContext::load(path);
  EXPECT_EQ(context.minTermLength, 5);
  // These are the values the loader uses when the JSON omits the thresholds.
  EXPECT_EQ(context.alpha, 0.5f);
  EXPECT_EQ(context.minCtcScore, -12.0f);
  EXPECT_EQ(context.minSimilarity, 0.52f);
  EXPECT_EQ(context.minCombinedConfidence, 0.54f);
  // Two terms, because the "\t" term is empty after sanitising and is skipped.
  ASSERT_EQ(context.terms.size(), 2u);
  EXPECT_EQ(context.terms[0].text(), "Caf\xC3\xA9");
  EXPECT_EQ(context.terms[0].textLowercased(), "caf\xC3\xA9");
  EXPECT_EQ(context.terms[0].aliases, (std::vector<std::string>{"cafe"}));
  // GPT-4's only alias is empty, so its aliases end up absent rather than an empty list.
  EXPECT_FALSE(context.terms[1].aliases.has_value());
  EXPECT_EQ(context.terms[1].weight, 2.0f);
  EXPECT_EQ(context.terms[1].tokenIds, (std::vector<std::int64_t>{1, 2}));
  const std::string text = log.text();
  // Each message carries the "[VoxLattice.CustomVocabulary]" prefix from the logger's name.
  EXPECT_NE(
      text.find(
          "[VoxLattice.CustomVocabulary] Term 'Caf\xC3\xA9': contains diacritics - consider adding ASCII alias\n"),
      std::string::npos);
  // The tab term produces two lines: its control warning and then the skip notice.
  EXPECT_NE(text.find("Term '\t': contains control characters\n"), std::string::npos);
  EXPECT_NE(text.find("Term '\t' is empty after sanitization, skipping\n"), std::string::npos);
  EXPECT_NE(text.find("Term 'GPT-4': contains numbers, contains unusual characters\n"), std::string::npos);
}

TEST(CustomVocabularyContext, rejectsMalformedJson) {
  voxl::testing::TempDir dir;
  // The cases are: terms missing, a term without text, a non-string text, a fractional token id,
  // truncated JSON and a string for terms; all must throw.
  for (const char* text : {R"({"alpha": 1})", R"({"terms": [{"weight": 1}]})", R"({"terms": [{"text": 5}]})",
                           R"({"terms": [{"text": "a", "tokenIds": [1.5]}]})", "[", R"({"terms": "a"})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(CustomVocabularyContext::load(write(dir, "bad.json", text)), std::exception);
  }
  // A file that does not exist fails in the file read as std::runtime_error.
  EXPECT_THROW(CustomVocabularyContext::load(dir.path() / "missing.json"), std::runtime_error);
}

TEST(CustomVocabularyContext, loadsTheTextFormat) {
  voxl::testing::TempDir dir;
  // Exercises CR LF breaks, a comment line, an empty line, a whitespace-only line, a colon with
  // nothing after it, an empty term before a colon, extra colons and empty alias pieces, and a
  // last line without a break.
  const auto path = write(dir, "v.txt", "# comment\r\n\r\n   \r\nalpha\r\nbeta:\r\n:gamma\r\na: b: c, d ,, \r\nzeta");
  const auto context = CustomVocabularyContext::loadFromSimpleFormat(path);
  // Four terms: ":gamma" is dropped because its term text is empty.
  ASSERT_EQ(context.terms.size(), 4u);
  EXPECT_EQ(context.terms[0].text(), "alpha");
  EXPECT_EQ(context.terms[0].weight, 10.0f);
  EXPECT_FALSE(context.terms[0].aliases.has_value());
  EXPECT_EQ(context.terms[1].text(), "beta");
  EXPECT_FALSE(context.terms[1].aliases.has_value());
  EXPECT_EQ(context.terms[2].text(), "a");
  EXPECT_EQ(context.terms[2].aliases, (std::vector<std::string>{"b: c", "d"}));
  EXPECT_EQ(context.terms[3].text(), "zeta");
  EXPECT_EQ(context.minTermLength, 3);
}

TEST(CustomVocabularyTerm, jsonLeavesAbsentFieldsOut) {
  // Weight and ctcTokenIds are set, so aliases and tokenIds must be missing from the output.
  const CustomVocabularyTerm term("Ada", 1.5f, std::nullopt, std::nullopt, std::vector<std::int64_t>{4, 5});
  EXPECT_EQ(term.toJson().dump(), R"({"text":"Ada","weight":1.5,"ctcTokenIds":[4,5]})");
  const auto back = CustomVocabularyTerm::fromJson(nlohmann::json::parse(term.toJson().dump()));
  EXPECT_EQ(back.ctcTokenIds, term.ctcTokenIds);
  EXPECT_EQ(back.textLowercased(), "ada");
}

// The 110M CTC repository on a hub on 127.0.0.1, and a data home of the test's own.
class VocabularyWithCtcTokens : public ::testing::Test {
 protected:
  // The hub serves, under repo_, a CTC companion folder built in the test's own temporary
  // directory.
  void SetUp() override { hub_.addFolder(repo_, voxl::testing::writeCtcCompanionFolder(dir_.path() / "source")); }

  voxl::testing::TempDir dir_;
  voxl::testing::FakeModelHub hub_;
  const std::string repo_{remotePath(Repo::parakeetCtc110m)};
  voxl::testing::ScopedEnvironment env_{{"REGISTRY_URL", hub_.baseUrl()},
                                        {"MODEL_REGISTRY_URL", std::nullopt},
                                        {"NO_PROXY", "127.0.0.1"},
                                        {"no_proxy", "127.0.0.1"},
                                        {"HF_TOKEN", std::nullopt},
                                        {"HUGGING_FACE_HUB_TOKEN", std::nullopt},
                                        {"HUGGINGFACEHUB_API_TOKEN", std::nullopt},
                                        {"XDG_DATA_HOME", (dir_.path() / "data").string()}};
};

TEST_F(VocabularyWithCtcTokens, encodesEveryTermAndReturnsTheFetchedModels) {
  const auto path = write(dir_, "terms.txt", "valen: balen, walen\nQuorz\n");
  const auto [vocab, models] = CustomVocabularyContext::loadWithCtcTokens(path.string(), CtcModelVariant::ctc110m);
  // A request count above zero shows the models were downloaded rather than found in the cache.
  EXPECT_GT(hub_.requestCount(), 0);
  EXPECT_TRUE(CtcModels::modelsExist(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m)));
  ASSERT_TRUE(models.melSpectrogram && models.encoder);
  EXPECT_EQ(models.vocabulary.size(), 1024u);

  ASSERT_EQ(vocab.terms.size(), 2u);
  EXPECT_EQ(vocab.terms[0].text(), "valen");
  // The expected ids are those the test helper gives for the lower-case letters of the term.
  EXPECT_EQ(vocab.terms[0].ctcTokenIds, voxl::testing::ctcLetterTokens("valen"));
  EXPECT_EQ(vocab.terms[0].aliases, (std::vector<std::string>{"balen", "walen"}));
  EXPECT_EQ(vocab.terms[0].weight, 10.0f);
  EXPECT_EQ(vocab.terms[1].text(), "Quorz");
  EXPECT_EQ(vocab.terms[1].ctcTokenIds, voxl::testing::ctcLetterTokens("quorz"));
  // Encoding leaves no tokenIds on any term.
  for (const auto& term : vocab.terms) EXPECT_FALSE(term.tokenIds.has_value());
  EXPECT_EQ(vocab.minTermLength, 3);
  EXPECT_EQ(vocab.minCombinedConfidence, 0.54f);

  // A complete cache is used as it is.
  hub_.clearRequests();
  // The second call finds a complete cache and must not contact the hub.
  CustomVocabularyContext::loadWithCtcTokens(path.string(), CtcModelVariant::ctc110m);
  EXPECT_EQ(hub_.requestCount(), 0);
}

TEST_F(VocabularyWithCtcTokens, failuresPassThrough) {
  // A missing terms file still surfaces as std::runtime_error, even though the models are fetched
  // first.
  EXPECT_THROW(
      CustomVocabularyContext::loadWithCtcTokens((dir_.path() / "missing.txt").string(), CtcModelVariant::ctc110m),
      std::runtime_error);
  // A repository without a tokenizer: the tokenizer's error names the cache folder.
  fs::remove_all(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m));
  // After the cache is cleared, the hub no longer has tokenizer.json. The fetch and model load
  // still succeed, and the failure comes from loading the tokenizer.
  hub_.removeFile(repo_, "tokenizer.json");
  const auto path = write(dir_, "terms.txt", "valen\n");
  try {
    CustomVocabularyContext::loadWithCtcTokens(path.string(), CtcModelVariant::ctc110m);
    // Reached only when no exception is thrown.
    ADD_FAILURE() << "loaded";
  } catch (const CtcTokenizerError& error) {
    EXPECT_EQ(error.kind(), CtcTokenizerError::Kind::tokenizerNotFound);
    EXPECT_EQ(error.what(),
              "tokenizer.json not found at " + CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m).string());
  }
}

}  // namespace
}  // namespace VoxLattice
