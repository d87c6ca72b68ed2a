/*
 * Checks language parsing against a table of inputs, the exact prompt and instruction ids, and the
 * text each error factory puts in what().
 */
#include "speech/asr-extra/qwen3/Qwen3AsrConfig.h"

#include <gtest/gtest.h>

#include "speech/asr-extra/qwen3/Qwen3AsrError.h"

namespace VoxLattice {
namespace {

using Qwen3AsrConfig::Language;
using Ids = std::vector<std::int32_t>;

TEST(Qwen3AsrConfig, languageFromText) {
  struct Case {
    const char* text;
    std::optional<Language> language;
  };
  // Upper- and lower-case codes and names resolve alike; "eng", " en", the empty string and "xx"
  // show that partial, padded or unknown text finds nothing.
  const Case cases[] = {{"EN", Language::english},
                        {"en", Language::english},
                        {"English", Language::english},
                        {"english", Language::english},
                        {"fil", Language::filipino},
                        {"Filipino", Language::filipino},
                        {"YUE", Language::cantonese},
                        {"eng", std::nullopt},
                        {" en", std::nullopt},
                        {"", std::nullopt},
                        {"xx", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Qwen3AsrConfig::languageFromText(c.text), c.language);
  }
  // Raw values are case-sensitive, unlike languageFromText.
  EXPECT_FALSE(Qwen3AsrConfig::languageFromRawValue("EN"));
  EXPECT_EQ(Qwen3AsrConfig::languageFromRawValue("mk"), Language::macedonian);
  EXPECT_EQ(Qwen3AsrConfig::allLanguages().size(), 30u);
  EXPECT_EQ(Qwen3AsrConfig::allLanguages().back(), Language::romanian);
  EXPECT_EQ(Qwen3AsrConfig::englishName(Language::persian), "Persian");
  EXPECT_TRUE(Qwen3AsrConfig::eosTokenIds().contains(151645));
  EXPECT_TRUE(Qwen3AsrConfig::eosTokenIds().contains(151643));
}

TEST(Qwen3AsrConfig, promptLayout) {
  // With no language and no frames, only the 15 fixed ids remain.
  EXPECT_EQ(Qwen3AsrConfig::buildPromptTokens(0, std::nullopt),
            (Ids{151644, 8948, 198, 151645, 198, 151644, 872, 198, 151669, 151670, 151645, 198, 151644, 77091, 198}));
  EXPECT_EQ(Qwen3AsrConfig::taskTokens(Language::english), (Ids{3246, 56541, 279, 7461, 311, 6364, 1467, 13}));
  EXPECT_EQ(Qwen3AsrConfig::taskTokens(Language::macedonian),
            (Ids{3246, 56541, 279, 7461, 311, 17067, 103881, 1467, 13}));
  const Ids english = Qwen3AsrConfig::buildPromptTokens(13, Language::english);
  ASSERT_EQ(english.size(), 36u);
  // Placeholders start at 17: 3 header ids, 8 instruction ids and 6 up to the audio start, then 13
  // placeholders fill 17 through 29.
  for (std::size_t i = 0; i < english.size(); ++i) EXPECT_EQ(english[i] == 151676, i >= 17 && i <= 29) << i;
  // 390 frames plus the 23 other ids of an English prompt.
  EXPECT_EQ(Qwen3AsrConfig::buildPromptTokens(390, Language::english).size(), 413u);
  // Cantonese has two language ids, so 24 + 5 = 29.
  EXPECT_EQ(Qwen3AsrConfig::buildPromptTokens(5, Language::cantonese).size(), 29u);
}

TEST(Qwen3AsrError, messages) {
  // Each message is the kind's prefix followed by the detail text; invalidVocabulary takes none.
  EXPECT_STREQ(Qwen3AsrError::modelNotFound("x").what(), "Qwen3-ASR model not found: x");
  EXPECT_STREQ(Qwen3AsrError::encoderFailed("x").what(), "Audio encoder failed: x");
  EXPECT_STREQ(Qwen3AsrError::decoderFailed("x").what(), "Decoder failed: x");
  EXPECT_STREQ(Qwen3AsrError::generationFailed("x").what(), "Generation failed: x");
  EXPECT_STREQ(Qwen3AsrError::invalidVocabulary().what(), "Invalid vocabulary file");
}

}  // namespace
}  // namespace VoxLattice
