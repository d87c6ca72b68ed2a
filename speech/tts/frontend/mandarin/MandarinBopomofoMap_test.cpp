/*
 * Table tests for MandarinBopomofoMap. The first test runs encode over syllables that exercise
 * each rewrite (apical i, ü after j/q/x, y/w spellings, ui/un/iu), syllabic n, m and r, erhua and
 * out-of-range tones, plus inputs that must come back absent. The second test pins the punctuation
 * set.
 */
#include "speech/tts/frontend/mandarin/MandarinBopomofoMap.h"

#include <gtest/gtest.h>

namespace VoxLattice {
namespace {

TEST(MandarinBopomofoMap, encodesInitialFinalErhuaAndTone) {
  struct Case {
    const char* syllable;
    int tone;
    bool erhua;
    std::optional<std::string> expected;
  };
  // The absent cases cover a final left unmatched after an initial ("ng", "hm", "kx", and "lue",
  // since ü is only inferred after j, q and x), upper case, a tone mark inside the syllable and
  // the empty string.
  const Case cases[] = {
      {"zhong", 1, false, "ㄓ中1"},   {"shi", 4, false, "ㄕ十4"},
      {"zi", 3, false, "ㄗㄭ3"},      {"ri", 4, false, "ㄖ十4"},
      {"yu", 2, false, "ㄩ2"},        {"jun", 4, false, "ㄐ云4"},
      {"xue", 2, false, "ㄒ月2"},     {"qu", 4, false, "ㄑㄩ4"},
      {"dui", 4, false, "ㄉ为4"},     {"lun", 2, false, "ㄌ文2"},
      {"liu", 2, false, "ㄌ又2"},     {"hua", 1, true, "ㄏ穵ㄦ1"},
      {"er", 2, false, "ㄦ2"},        {"n", 2, false, "ㄋ2"},
      {"m", 4, false, "ㄇ4"},         {"r", 5, false, "ㄖ5"},
      {"bo", 1, false, "ㄅㄛ1"},      {"fo", 2, false, "ㄈㄛ2"},
      {"wo", 3, false, "我3"},        {"wei", 4, false, "为4"},
      {"yong", 3, false, "用3"},      {"jiong", 3, false, "ㄐ用3"},
      {"lv", 4, false, "ㄌㄩ4"},      {"nv", 3, false, "ㄋㄩ3"},
      {"lve", 4, false, "ㄌ月4"},     {"nve", 4, false, "ㄋ月4"},
      {"ma", 0, false, "ㄇㄚ"},       {"ma", 6, false, "ㄇㄚ"},
      {"wan", 0, true, "万ㄦ"},       {"ng", 2, false, std::nullopt},
      {"hm", 5, false, std::nullopt}, {"lue", 4, false, std::nullopt},
      {"Ma", 1, false, std::nullopt}, {"zhōng", 1, false, std::nullopt},
      {"kx", 1, false, std::nullopt}, {"", 1, false, std::nullopt},
  };
  for (const Case& c : cases) {
    // Labels a failing case with its syllable, tone and erhua flag.
    SCOPED_TRACE(std::string(c.syllable) + " " + std::to_string(c.tone) + (c.erhua ? " erhua" : ""));
    EXPECT_EQ(MandarinBopomofoMap::encode(c.syllable, c.tone, c.erhua), c.expected);
  }
}

TEST(MandarinBopomofoMap, allowedPunctuationHoldsTheFifteenCharacters) {
  const auto& punctuation = MandarinBopomofoMap::allowedPunctuation();
  EXPECT_EQ(punctuation.size(), 15u);
  for (const char* character : {";", ":", ",", ".", "!", "?", "/", "—", "…", "\"", "(", ")", "“", "”", " "}) {
    EXPECT_TRUE(punctuation.contains(character)) << character;
  }
  // The ideographic full stop is not in the set itself; MandarinG2P maps it to "." before
  // segmentation.
  EXPECT_FALSE(punctuation.contains("。"));
}

}  // namespace
}  // namespace VoxLattice
