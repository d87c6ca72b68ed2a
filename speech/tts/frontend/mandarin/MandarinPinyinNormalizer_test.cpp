/*
 * Table tests for MandarinPinyinNormalizer: normalize on marked, decomposed, capitalised and empty
 * input, and parseDigitForm on accepted and rejected digit forms.
 */
#include "speech/tts/frontend/mandarin/MandarinPinyinNormalizer.h"

#include <gtest/gtest.h>

namespace VoxLattice {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

TEST(MandarinPinyinNormalizer, normalizeSplitsToneMarksFromTheBase) {
  struct Case {
    const char* input;
    Syllable expected;
  };
  const Case cases[] = {
      {"zhōng", {"zhong", 1, false}},
      {"lǜ", {"lv", 4, false}},
      {"nü", {"nv", 5, false}},
      {"de", {"de", 5, false}},
      {"ḿ", {"m", 2, false}},
      {"hm", {"hm", 5, false}},
      {"ǹg", {"ng", 4, false}},
      {"Zhōng", {"Zhong", 1, false}},        // capitals pass through
      {"ZHŌNG", {"ZHŌNG", 5, false}},        // upper-case marks are not in the table
      {"zho\u0304ng", {"zhong", 1, false}},  // o + combining macron
      {"lu\u0308\u0300", {"lv", 4, false}},  // u + diaeresis + grave is ǜ
      {"āá", {"aa", 2, false}},              // the last mark sets the tone
      {"", {"", 5, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(MandarinPinyinNormalizer::normalize(c.input), c.expected);
  }
}

TEST(MandarinPinyinNormalizer, parseDigitFormAcceptsOnlyLettersAndToneOneToFive) {
  struct Case {
    const char* input;
    std::optional<Syllable> expected;
  };
  const Case cases[] = {
      {"zi4", Syllable{"zi", 4, false}},
      {"NV3", Syllable{"nv", 3, false}},
      {"lü4", Syllable{"lv", 4, false}},
      {"LÜ4", Syllable{"lv", 4, false}},
      {"lu\u03082", Syllable{"lv", 2, false}},  // decomposed ü
      {"ma5", Syllable{"ma", 5, false}},
      {"ma0", std::nullopt},
      {"ma6", std::nullopt},
      {"ma", std::nullopt},
      {"4", std::nullopt},
      {"zhōng1", std::nullopt},
      {"ma-1", std::nullopt},
      {"m a1", std::nullopt},
      {"ma１", std::nullopt},  // full-width digit
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(MandarinPinyinNormalizer::parseDigitForm(c.input), c.expected);
  }
}

}  // namespace
}  // namespace VoxLattice
