/*
 * Table test for buildWordTimings; each case lists tokens and the expected words, compared field
 * by field with floating-point tolerance.
 */
#include "speech-helper/WordTimings.h"

#include <gtest/gtest.h>

namespace QuorvalenSpeechHelper {
namespace {

using VoxLattice::TokenTiming;

// Only text, times and confidence affect grouping, so the token id is fixed at 0.
TokenTiming token(const std::string& text, double start, double end, float confidence) {
  return TokenTiming{.token = text, .tokenId = 0, .startTime = start, .endTime = end, .confidence = confidence};
}

TEST(WordTimings, groupsTokensAtWordMarkers) {
  // In the second case, "hello" takes the start of "▁hel" (0.1), the end of "lo" (0.3), and
  // confidence (0.9+0.7)/2 = 0.8. "Only markers" gives no words because each gathered text trims
  // to empty.
  const struct {
    const char* name;
    std::vector<TokenTiming> tokens;
    std::vector<WordTiming> words;
  } cases[] = {
      {"none", {}, {}},
      {"marked, unmarked, marked",
       {token("▁hel", 0.1, 0.2, 0.9f), token("lo", 0.2, 0.3, 0.7f), token("▁world", 0.4, 0.6, 0.8f)},
       {{"hello", 0.1, 0.3, 0.8f}, {"world", 0.4, 0.6, 0.8f}}},
      {"first token without marker starts at its own start",
       {token("it", 0.5, 0.6, 0.5f), token("▁is", 0.7, 0.8, 1.0f)},
       {{"it", 0.5, 0.6, 0.5f}, {"is", 0.7, 0.8, 1.0f}}},
      {"marker alone then a marked token: one word averaging both",
       {token("▁", 0.0, 0.1, 0.2f), token("▁go", 0.3, 0.5, 0.6f)},
       {{"go", 0.3, 0.5, 0.4f}}},
      {"marker inside a token becomes an inner space",
       {token("▁new▁york", 1.0, 1.5, 0.5f)},
       {{"new york", 1.0, 1.5, 0.5f}}},
      {"only markers", {token("▁", 0.0, 0.1, 0.2f), token("▁", 0.1, 0.2, 0.4f)}, {}},
  };
  for (const auto& c : cases) {
    const auto words = buildWordTimings(c.tokens);
    ASSERT_EQ(words.size(), c.words.size()) << c.name;
    for (std::size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].word, c.words[i].word) << c.name;
      EXPECT_DOUBLE_EQ(words[i].start, c.words[i].start) << c.name;
      EXPECT_DOUBLE_EQ(words[i].end, c.words[i].end) << c.name;
      EXPECT_FLOAT_EQ(words[i].confidence, c.words[i].confidence) << c.name;
    }
  }
}

}  // namespace
}  // namespace QuorvalenSpeechHelper
