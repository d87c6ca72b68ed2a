/*
 * Checks that each language's raw value, layer count and lookup round trip line up with the order
 * of kAllPocketTtsLanguages, and that lookup rejects near-miss spellings. It also checks that
 * PocketTTSError factories keep their kind and wrap the detail text unchanged, with what()
 * returning the same text.
 */
#include "speech/tts/pockettts/PocketTtsLanguage.h"

#include <gtest/gtest.h>

#include <vector>

#include "speech/tts/pockettts/PocketTTSError.h"

namespace VoxLattice {
namespace {

TEST(PocketTtsLanguageTest, rawValuesLayersAndFoldersFollowTheDeclarationOrder) {
  // Entry i pairs with kAllPocketTtsLanguages[i]. Reordering the array without this table fails
  // the test.
  const std::vector<std::pair<std::string_view, int>> expected = {
      {"english", 6},      {"french_24l", 24}, {"german", 6},          {"german_24l", 24}, {"italian", 6},
      {"italian_24l", 24}, {"portuguese", 6},  {"portuguese_24l", 24}, {"spanish", 6},     {"spanish_24l", 24}};
  // ASSERT rather than EXPECT stops the test before the loop could index past the end of the
  // shorter sequence.
  ASSERT_EQ(kAllPocketTtsLanguages.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const PocketTtsLanguage language = kAllPocketTtsLanguages[i];
    EXPECT_EQ(rawValue(language), expected[i].first);
    EXPECT_EQ(transformerLayers(language), expected[i].second);
    EXPECT_EQ(pocketTtsLanguageFromRawValue(expected[i].first), language);
  }
  EXPECT_EQ(repoSubdirectory(PocketTtsLanguage::portuguese24L), "v2/portuguese_24l");
}

TEST(PocketTtsLanguageTest, lookupIsExactAndCaseSensitive) {
  // The inputs are case variants, a missing suffix, the empty string and a trailing space.
  // "french_24L" differs from a real name only by the case of its final letter.
  for (const char* text : {"French_24L", "FRENCH_24L", "french", "", "english ", "french_24L"}) {
    EXPECT_EQ(pocketTtsLanguageFromRawValue(text), std::nullopt) << text;
  }
  EXPECT_EQ(pocketTtsLanguageFromRawValue("french_24l"), PocketTtsLanguage::french24L);
}

TEST(PocketTTSErrorTest, descriptionsWrapTheDetailUnchanged) {
  struct Case {
    PocketTTSError error;
    PocketTTSError::Kind kind;
    std::string description;
  };
  // An empty detail still produces the full prefix "Processing failed: ". The modelNotFound detail
  // is placed between "Model " and " not found" even when it reads as a sentence.
  const Case cases[] = {
      {PocketTTSError::downloadFailed("no network"), PocketTTSError::Kind::downloadFailed,
       "Download failed: no network"},
      {PocketTTSError::corruptedModel("cond_step"), PocketTTSError::Kind::corruptedModel,
       "Model cond_step is corrupted"},
      {PocketTTSError::modelNotFound("PocketTTS cond_step model not loaded"), PocketTTSError::Kind::modelNotFound,
       "Model PocketTTS cond_step model not loaded not found"},
      {PocketTTSError::processingFailed(""), PocketTTSError::Kind::processingFailed, "Processing failed: "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.errorDescription(), c.description);
    // what() must give the same text as errorDescription().
    EXPECT_STREQ(c.error.what(), c.description.c_str());
  }
}

}  // namespace
}  // namespace VoxLattice
