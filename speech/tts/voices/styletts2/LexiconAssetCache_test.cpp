/*
 * Checks loading, token filtering and each failure of LexiconAssetCache, using lexicon files
 * written into temporary folders. The failure helper checks that the error is processingFailed,
 * then returns its message, or "loaded" if nothing was thrown. This lets the tests compare
 * messages and then inspect the cache's state.
 */
#include "speech/tts/voices/styletts2/LexiconAssetCache.h"

#include <gtest/gtest.h>

#include <fstream>

#include "speech/tts/voices/styletts2/TTSError.h"
#include "testing/StyleTTS2ModelBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

void writeLexicon(const std::filesystem::path& folder, const std::string& body) {
  std::ofstream(folder / "us_lexicon_cache.json", std::ios::binary) << body;
}

std::string failure(LexiconAssetCache& cache, const std::filesystem::path& folder,
                    const std::set<std::string>& allowed) {
  try {
    cache.ensureLoaded(folder, allowed);
  } catch (const TTSError& error) {
    EXPECT_EQ(error.kind(), TTSError::Kind::processingFailed);
    return error.what();
  }
  return "loaded";
}

TEST(LexiconAssetCache, loadsAndFiltersTokensKeepingEveryEntry) {
  voxl::testing::TempDir dir;
  // With the allowed tokens h, ə and n, "hello" keeps h and ə, "zz" loses its only token but
  // stays, and "NASA" keeps n.
  writeLexicon(dir.path(), voxl::testing::styleTTS2LexiconJson({{"hello", {"h", "X", "\u0259"}}, {"zz", {"X"}}},
                                                               {{"NASA", {"n", "X"}}}));
  LexiconAssetCache cache;
  cache.ensureLoaded(dir.path(), {"h", "\u0259", "n"});
  auto lexicons = cache.lexicons();
  EXPECT_EQ(lexicons.word["hello"], (std::vector<std::string>{"h", "\u0259"}));
  ASSERT_TRUE(lexicons.word.contains("zz"));
  EXPECT_TRUE(lexicons.word["zz"].empty());
  EXPECT_EQ(lexicons.caseSensitive["NASA"], std::vector<std::string>{"n"});

  // Loaded with a case-sensitive map: the file no longer matters.
  std::filesystem::remove(dir.path() / "us_lexicon_cache.json");
  // The case-sensitive map holds NASA, so this call returns before looking for the deleted file,
  // and the word map keeps its two entries.
  cache.ensureLoaded(dir.path(), {});
  EXPECT_EQ(cache.lexicons().word.size(), 2u);

  // An empty allowed set empties every list and still succeeds.
  voxl::testing::TempDir other;
  writeLexicon(other.path(), voxl::testing::styleTTS2DefaultLexiconJson());
  LexiconAssetCache empty;
  empty.ensureLoaded(other.path(), {});
  EXPECT_TRUE(empty.isLoaded());
  EXPECT_TRUE(empty.lexicons().word.at("hello").empty());
}

TEST(LexiconAssetCache, refusesMissingEmptyAndMalformedFiles) {
  struct Case {
    const char* body;  // nullptr: no file
    const char* message;
  };
  // In order, the cases are: no file, an empty "lower" object, a missing "caseSensitive" member, a
  // token that is not a string, and text that is not JSON. The last three share only the prefix,
  // because the rest of the text comes from the underlying error.
  const Case cases[] = {
      {nullptr, "Processing failed: Missing lexicon cache (expected us_lexicon_cache.json)"},
      {R"({"lower": {}, "caseSensitive": {"NASA": ["n"]}})",
       "Processing failed: us_lexicon_cache.json had no entries within the allowed token set"},
      {R"({"lower": {"a": ["a"]}})", "Processing failed: Failed to load lexicon cache: "},
      {R"({"lower": {"a": [1]}, "caseSensitive": {}})", "Processing failed: Failed to load lexicon cache: "},
      {"not json", "Processing failed: Failed to load lexicon cache: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    voxl::testing::TempDir dir;
    if (c.body != nullptr) writeLexicon(dir.path(), c.body);
    LexiconAssetCache cache;
    EXPECT_TRUE(failure(cache, dir.path(), {"a", "n"}).starts_with(c.message));
    // A fresh cache that fails stays unloaded and empty, however it failed.
    EXPECT_FALSE(cache.isLoaded());
    EXPECT_TRUE(cache.lexicons().word.empty());
  }

  // A decode failure after a load clears both maps; a missing file leaves them.
  voxl::testing::TempDir dir;
  writeLexicon(dir.path(), R"({"lower": {"a": ["a"]}, "caseSensitive": {}})");
  LexiconAssetCache cache;
  cache.ensureLoaded(dir.path(), {"a"});
  std::filesystem::remove(dir.path() / "us_lexicon_cache.json");
  // The case-sensitive map is empty, so this call reads again, finds no file and throws, but the
  // earlier maps and the flag survive.
  EXPECT_NE(failure(cache, dir.path(), {"a"}), "loaded");  // empty case-sensitive map: loads again
  EXPECT_TRUE(cache.isLoaded());
  EXPECT_EQ(cache.lexicons().word.size(), 1u);
  writeLexicon(dir.path(), "{");
  // A parse failure instead clears both maps and resets the flag.
  EXPECT_NE(failure(cache, dir.path(), {"a"}), "loaded");
  EXPECT_FALSE(cache.isLoaded());
  EXPECT_TRUE(cache.lexicons().word.empty());

  // These are TTSError's own formats: the "Processing failed: " style prefix seen above, and model
  // errors that place the name inside the sentence.
  EXPECT_STREQ(TTSError::downloadFailed("x").what(), "Download failed: x");
  EXPECT_STREQ(TTSError::corruptedModel("x").what(), "Model x is corrupted");
  EXPECT_STREQ(TTSError::modelNotFound("x").what(), "Model x not found");
}

}  // namespace
}  // namespace VoxLattice
