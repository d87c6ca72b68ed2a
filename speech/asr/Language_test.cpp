/*
 * Checks, for each language in turn, its position in kAllLanguages, its code, its script and the
 * round trip from code back to language. It then checks that codes with the wrong case, a region
 * suffix, an unlisted language, an empty string or a one-letter prefix are rejected.
 */
#include "speech/asr/Language.h"

#include <gtest/gtest.h>

namespace VoxLattice {
namespace {

TEST(Language, codesAndScripts) {
  struct Case {
    Language language;
    const char* code;
    Script script;
  };
  constexpr Case kTable[] = {
      {Language::english, "en", Script::latin},      {Language::spanish, "es", Script::latin},
      {Language::french, "fr", Script::latin},       {Language::german, "de", Script::latin},
      {Language::italian, "it", Script::latin},      {Language::portuguese, "pt", Script::latin},
      {Language::romanian, "ro", Script::latin},     {Language::polish, "pl", Script::latin},
      {Language::czech, "cs", Script::latin},        {Language::slovak, "sk", Script::latin},
      {Language::slovenian, "sl", Script::latin},    {Language::croatian, "hr", Script::latin},
      {Language::bosnian, "bs", Script::latin},      {Language::russian, "ru", Script::cyrillic},
      {Language::ukrainian, "uk", Script::cyrillic}, {Language::belarusian, "be", Script::cyrillic},
      {Language::bulgarian, "bg", Script::cyrillic}, {Language::serbian, "sr", Script::cyrillic},
  };
  // ASSERT stops the test when the table and kAllLanguages differ in size, so kTable[i] in the
  // loop stays in bounds.
  ASSERT_EQ(std::size(kTable), kAllLanguages.size());
  for (std::size_t i = 0; i < kAllLanguages.size(); ++i) {
    const Case& c = kTable[i];
    SCOPED_TRACE(c.code);
    // Comparing by position pins kAllLanguages to the order of the table, which lists languages in
    // the enumeration's order.
    EXPECT_EQ(kAllLanguages[i], c.language);
    EXPECT_EQ(rawValue(c.language), c.code);
    EXPECT_EQ(script(c.language), c.script);
    EXPECT_EQ(languageFromRawValue(c.code), c.language);
  }
  // Each rejected code stands for one rule: case matters, no region suffix, only the 18 listed
  // languages, and no prefix or empty match.
  for (const char* code : {"RU", "en-US", "ja", "", "e"}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(languageFromRawValue(code).has_value());
  }
}

}  // namespace
}  // namespace VoxLattice
