/*
 * Checks four things: language codes round-trip through the table, code lookup accepts only exact
 * matches, one full prompt sequence comes out as expected, and the sample limit is consistent. It
 * also checks the message prefix of each error kind.
 */
#include "speech/asr-extra/cohere/CohereAsrConfig.h"

#include <gtest/gtest.h>

#include "speech/asr-extra/cohere/CohereAsrError.h"

namespace VoxLattice {
namespace {

using CohereAsrConfig::Language;

TEST(CohereAsrConfig, languagesByCodeAndPrompt) {
  ASSERT_EQ(CohereAsrConfig::allLanguages.size(), 14u);
  EXPECT_EQ(CohereAsrConfig::allLanguages.front(), Language::english);
  EXPECT_EQ(CohereAsrConfig::allLanguages.back(), Language::korean);
  EXPECT_EQ(CohereAsrConfig::languageFromRawValue("zh"), Language::chinese);
  // Case, length and trailing-space variants, and the empty string, must all fail the exact match.
  for (const char* code : {"EN", "eng", "", "zh "}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(CohereAsrConfig::languageFromRawValue(code));
  }
  // Every code maps back to its own language, which also shows that no two rows share a code.
  for (Language language : CohereAsrConfig::allLanguages)
    EXPECT_EQ(CohereAsrConfig::languageFromRawValue(CohereAsrConfig::rawValue(language)), language);
  EXPECT_EQ(CohereAsrConfig::englishName(Language::greek), "Greek");
  EXPECT_EQ(CohereAsrConfig::tokenId(Language::spanish), 169);
  EXPECT_EQ(CohereAsrConfig::promptSequence(Language::korean),
            (std::vector<std::int64_t>{13764, 7, 4, 16, 110, 110, 5, 9, 11, 13}));
  // The float seconds are truncated before multiplying, so this checks 35 × 16000 = 560000.
  EXPECT_EQ(CohereAsrConfig::maxSamples,
            static_cast<std::int64_t>(CohereAsrConfig::maxAudioSeconds) * CohereAsrConfig::sampleRate);
}

// Each factory's what() is its fixed prefix followed by the given text unchanged.
TEST(CohereAsrError, messages) {
  EXPECT_STREQ(CohereAsrError::modelNotFound("x").what(), "Model not found: x");
  EXPECT_STREQ(CohereAsrError::encodingFailed("x").what(), "Encoding failed: x");
  EXPECT_STREQ(CohereAsrError::decodingFailed("x").what(), "Decoding failed: x");
  EXPECT_STREQ(CohereAsrError::invalidInput("x").what(), "Invalid input: x");
  EXPECT_STREQ(CohereAsrError::generationFailed("x").what(), "Generation failed: x");
}

}  // namespace
}  // namespace VoxLattice
