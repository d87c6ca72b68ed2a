#include "speech/asr/TokenLanguageFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace VoxLattice {
namespace {

using TokenLanguageFilter::filterDecision;
using TokenLanguageFilter::filterTopK;
using TokenLanguageFilter::matches;

// Each row gives the expected result under both scripts, so one text checks the Latin and Cyrillic
// ranges together.
TEST(TokenLanguageFilter, scriptRanges) {
  struct Case {
    const char* text;
    bool latin, cyrillic;
  };
  const Case cases[] = {
      {"", true, true},
      {"hello", true, false},
      {"123, !?", true, true},
      {"[_]{|}~\x7f", true, true},
      {"\u00e9", true, false},  // é
      {"\u00df", true, false},  // ß
      {"\u00a0", true, false},  // no-break space
      {"\u0301", true, false},  // combining acute accent
      {"\u1e9e", true, false},  // Latin Extended Additional
      {"\u0436", false, true},  // ж
      {"\u0416\u0438\u0437\u043d\u044c", false, true},
      {"\u04ff", false, true},    // last of the Cyrillic block
      {"\u0500", false, false},   // Cyrillic Supplement is outside both
      {"\u0436a", false, false},  // mixed scripts
      {"\t", false, false},       // control characters fit neither
      {"\u0085", false, false},
      {"\u2581", false, false},    // the marker itself is outside both
      {"\xff", false, false},      // not UTF-8
      {"\xc3", false, false},      // truncated sequence
      {"\xc0\xa0", false, false},  // overlong space
      {"\u4e2d", false, false},
  };
  for (const Case& c : cases) {
    // Names the failing row's text in the failure output.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(matches(c.text, Script::latin), c.latin);
    EXPECT_EQ(matches(c.text, Script::cyrillic), c.cyrillic);
  }
}

// Mixes marker-led pieces, a piece that is only the marker (5), and Latin and Cyrillic texts. Ids
// 10, 20 and 30 serve the softmax test; 99 and 8192 are deliberately absent.
const std::unordered_map<int, std::string> kVocabulary = {
    {1, "\u2581hello"},
    {2, "\u2581\u043f\u0440\u0438"},  // ▁при
    {3, "\u0432\u0435\u0442"},        // вет
    {4, "\u2581123,"},
    {5, "\u2581"},
    {6, "\u00e9"},
    {7, "\u00df"},
    {8, "\u0436"},
    {9, "world"},
    {10, "a"},
    {20, "\u0434\u0430"},  // да
    {30, "b"},
};

struct DecisionCase {
  const char* name;
  int token;
  std::vector<int> ids;
  std::vector<float> logits;
  std::optional<Language> language;
  int expectedToken;
  bool replaced;
};

TEST(TokenLanguageFilter, decisions) {
  // First row traced: token 1 "▁hello" fails Cyrillic. Candidate 9 "world" is not eligible, 3
  // "вет" has logit 1 and 2 "▁при" has logit 2, so 2 wins. In the second row, 3 and 2 tie at 2 and
  // the earlier 3 is kept.
  const DecisionCase cases[] = {
      {"latin token replaced by the best Cyrillic candidate", 1, {9, 3, 2}, {5, 1, 2}, Language::russian, 2, true},
      {"equal logits: the earliest fitting candidate", 1, {9, 3, 2}, {5, 2, 2}, Language::russian, 3, true},
      {"digits and punctuation fit Cyrillic", 4, {2}, {1}, Language::russian, 4, false},
      {"a token that is only the marker is kept", 5, {2}, {1}, Language::russian, 5, false},
      {"\u00e9 fits English", 6, {9}, {1}, Language::english, 6, false},
      {"\u00df fits English", 7, {9}, {1}, Language::english, 7, false},
      {"\u0436 is replaced under English", 8, {8, 9}, {3, 1}, Language::english, 9, true},
      {"no candidate fits: unchanged", 1, {9, 10}, {1, 2}, Language::russian, 1, false},
      {"the marker alone is an eligible candidate", 1, {9, 5}, {3, 1}, Language::russian, 5, true},
      {"blank is never filtered", 8192, {2}, {1}, Language::russian, 8192, false},
      {"no language: unchanged", 1, {2}, {1}, std::nullopt, 1, false},
      {"empty top-K: unchanged", 1, {}, {}, Language::russian, 1, false},
      {"token unknown to the vocabulary: unchanged", 99, {2}, {1}, Language::russian, 99, false},
      {"candidate unknown to the vocabulary is not eligible", 1, {99, 3}, {9, 1}, Language::russian, 3, true},
  };
  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    int token = c.token;
    // Acts as a sentinel: a replaced decision must move away from it, while every early return
    // leaves it exactly as it was.
    float confidence = 0.77f;
    filterDecision(token, confidence, c.ids, c.logits, c.language, kVocabulary, 8192);
    EXPECT_EQ(token, c.expectedToken);
    if (c.replaced) {
      EXPECT_NE(confidence, 0.77f);
      EXPECT_GE(confidence, 0.0f);
      EXPECT_LE(confidence, 1.0f);
    } else {
      EXPECT_EQ(confidence, 0.77f);
    }
  }

  // An empty vocabulary leaves the decision alone.
  int token = 1;
  float confidence = 0.5f;
  // The {} here is the empty vocabulary, which triggers the early return.
  filterDecision(token, confidence, std::vector<int>{2}, std::vector<float>{1}, Language::russian, {}, 8192);
  EXPECT_EQ(token, 1);
  EXPECT_EQ(confidence, 0.5f);
}

TEST(TokenLanguageFilter, probabilityIsSoftmaxOverTheTopK) {
  // Under Cyrillic only id 20 "да" fits; 10 "a" and 30 "b" are ASCII letters.
  const std::vector<int> ids = {10, 20, 30};
  const std::optional<TokenLanguageFilter::Replacement> pick =
      filterTopK(ids, std::vector<float>{2.0f, 1.0f, 0.0f}, kVocabulary, Script::cyrillic);
  ASSERT_TRUE(pick.has_value());
  EXPECT_EQ(pick->tokenId, 20);
  // With maximum 2, the exponentials are 1, e^-1 and e^-2, and the pick's share is e^-1 over their
  // sum.
  const double expected = std::exp(-1.0) / (1.0 + std::exp(-1.0) + std::exp(-2.0));
  EXPECT_NEAR(pick->probability, expected, 1e-6);
  EXPECT_NEAR(pick->probability, 0.2447, 1e-4);

  // Lists of different lengths: only the common prefix is used (id 30 has no logit).
  const auto shortLogits = filterTopK(ids, std::vector<float>{2.0f, 1.0f}, kVocabulary, Script::cyrillic);
  ASSERT_TRUE(shortLogits.has_value());
  EXPECT_NEAR(shortLogits->probability, std::exp(-1.0) / (1.0 + std::exp(-1.0)), 1e-6);
  // Only id 30 "b" is considered, and it fails Cyrillic, so there is no replacement.
  EXPECT_FALSE(filterTopK(std::vector<int>{30, 20}, std::vector<float>{1.0f}, kVocabulary, Script::cyrillic));

  // Degenerate logits never give a probability outside [0, 1].
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // An infinite maximum skips the softmax entirely.
  EXPECT_EQ(filterTopK(ids, std::vector<float>{inf, 1.0f, 0.0f}, kVocabulary, Script::cyrillic)->probability, 0.0f);
  // NaN makes the sum NaN, so the probability is left at 0.
  EXPECT_EQ(filterTopK(ids, std::vector<float>{nan, 1.0f, 0.0f}, kVocabulary, Script::cyrillic)->probability, 0.0f);
  // Id 20 is still chosen, being the only fitting candidate, but the maximum is -inf, so its
  // probability is 0.
  EXPECT_EQ(filterTopK(ids, std::vector<float>{-inf, -inf, -inf}, kVocabulary, Script::cyrillic)->probability, 0.0f);
  // exp(-inf) is 0, so the sum is exactly 1 and the pick takes all the probability.
  EXPECT_FLOAT_EQ(filterTopK(ids, std::vector<float>{-inf, 3.0f, -inf}, kVocabulary, Script::cyrillic)->probability,
                  1.0f);
}

}  // namespace
}  // namespace VoxLattice
