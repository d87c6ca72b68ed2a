/*
 * Tests BpeTokenizer and CtcTokenizer end to end through files: each case makes its own TempDir,
 * writes a tokenizer.json with writeTokenizer, and loads from the folder path. Encoding cases
 * share one fixed vocabulary and vary only the merges. Load failures are checked by their exact
 * messages. CtcTokenizer failures are also checked by their error kinds.
 */
#include "speech/vocabulary/BpeTokenizer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

// The word-start mark as UTF-8 bytes, kept named so it can be spliced into both the vocabulary
// keys and the merge rules.
const std::string kMark = "\xE2\x96\x81";

std::filesystem::path writeTokenizer(const voxl::testing::TempDir& dir, const std::string& json) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before any load reads it; the folder is returned because load takes a folder.
  std::ofstream(dir.path() / "tokenizer.json") << json;
  return dir.path();
}

// ids: ▁ 0, a 1, b 2, c 3, ab 4, ▁a 5, aa 6, <unk> 7, ▁ab 8, fi 9, f 10, i 11
std::string tokenizerJson(const std::string& merges) {
  // The merges text is spliced in verbatim as model.merges. The added_tokens list, including an
  // entry whose content is a number, must not stop load, and the CtcTokenizer test shows zz still
  // encoding per character.
  return R"({"model": {"type": "BPE", "vocab": {")" + kMark + R"(": 0, "a": 1, "b": 2, "c": 3, "ab": 4, ")" + kMark +
         R"(a": 5, "aa": 6, "<unk>": 7, ")" + kMark + R"(ab": 8, "fi": 9, "f": 10, "i": 11},
      "merges": )" +
         merges + R"(}, "added_tokens": [{"content": "zz", "id": 99}, {"content": 5, "id": 1}]})";
}

TEST(BpeTokenizer, mergesByRankAndFallsBackToUnknown) {
  struct Case {
    std::string merges;
    std::string text;
    std::vector<std::int64_t> ids;
  };
  // In the last case two rules lack a second symbol and are skipped, while the remaining two
  // chain: a and b become ab, then the mark joins it into id 8.
  const Case cases[] = {
      {R"(["a b", "b c"])", "abc", {0, 4, 3}},                            // the lower rank wins; (b, c) is gone
      {R"(["a a"])", "aaa", {0, 6, 1}},                                   // non-overlapping, from the left
      {R"(["a b", "b c"])", "ABC", {0, 4, 3}},                            // lower-cased first
      {"[]", "", {0}},                                                    // the lone word mark
      {"[]", "a b", {0, 1, 0, 2}},                                        // spaces become word marks
      {"[]", "\xEF\xAC\x81", {0, 10, 11}},                                // the ligature folds to f, i
      {"[]", "x", {0, 7}},                                                // unknown symbol
      {R"(["nospace", "x ", "a b", ")" + kMark + R"( ab"])", "ab", {8}},  // malformed rules skipped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " with " + c.merges);
    voxl::testing::TempDir dir;
    const auto tokenizer = BpeTokenizer::load(writeTokenizer(dir, tokenizerJson(c.merges)));
    EXPECT_EQ(tokenizer->encode(c.text), c.ids);
  }
}

TEST(BpeTokenizer, loadErrors) {
  struct Case {
    std::string json;
    std::string message;
  };
  // A merges array of pairs is reported as a missing model.merges, so each rule must be a string.
  const Case cases[] = {
      {"[1]", "Invalid JSON: Root is not a dictionary"},
      {R"({"model": {"vocab": {}, "merges": []}})", "Missing required field: model.type"},
      {R"({"model": {"type": "WordPiece", "vocab": {}, "merges": []}})",
       "Unsupported tokenizer type: WordPiece. Only 'BPE' is supported."},
      {R"({"model": {"type": "BPE", "vocab": {}, "merges": [["a", "b"]]}})", "Missing required field: model.merges"},
      {R"({"nomodel": 1})", "Missing required field: model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    voxl::testing::TempDir dir;
    // FAIL() is reached only when load returns; an exception of another type escapes the catch and
    // fails the test as well.
    try {
      BpeTokenizer::load(writeTokenizer(dir, c.json));
      FAIL();
    } catch (const BpeTokenizerError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

TEST(CtcTokenizer, reportsTheFolderAndWrapsBadFiles) {
  voxl::testing::TempDir dir;
  try {
    CtcTokenizer::load(dir.path());
    FAIL();
  } catch (const CtcTokenizerError& error) {
    EXPECT_EQ(error.kind(), CtcTokenizerError::Kind::tokenizerNotFound);
    EXPECT_EQ(error.what(), "tokenizer.json not found at " + dir.path().string());
  }
  // Overwrites the file in the same folder, so each later load sees only the latest write.
  writeTokenizer(dir, "not json");
  try {
    CtcTokenizer::load(dir.path());
    FAIL();
  } catch (const CtcTokenizerError& error) {
    EXPECT_EQ(error.kind(), CtcTokenizerError::Kind::initializationFailed);
    EXPECT_TRUE(std::string(error.what()).starts_with("Failed to initialize HuggingFace tokenizer: ")) << error.what();
  }
  writeTokenizer(dir, tokenizerJson("[]"));
  // With no merges, zz gives the mark and then <unk> twice: the added token zz (id 99) plays no
  // part in encode.
  EXPECT_EQ(CtcTokenizer::load(dir.path())->encode("zz"), (std::vector<std::int64_t>{0, 7, 7}));
  // missingFile is a factory, so its kind and message are checked without any file.
  const auto missing = CtcTokenizerError::missingFile("vocab.json", "/models/ctc");
  EXPECT_EQ(missing.kind(), CtcTokenizerError::Kind::missingFile);
  EXPECT_STREQ(missing.what(), "Missing required file 'vocab.json' in /models/ctc");
}

}  // namespace
}  // namespace VoxLattice
