/*
 * Tests the vocabulary tokenizer against files written into a temporary folder. It covers decoding
 * id lists, through both the tokenizer and the streaming utility, and which member names become
 * integer ids. It also covers the error that each unreadable or malformed file raises. Every case
 * reads its vocabulary from a real file written by one helper.
 */
#include "speech/asr-streaming/Tokenizer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "speech/asr-streaming/StreamingAsrUtils.h"
#include "speech/asr/ASRError.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

// Writes the text unchanged to vocab.json in the folder, in binary mode so line endings are not
// rewritten. A second call in the same folder overwrites the file, which lets the error test reuse
// one path per case.
std::filesystem::path writeVocabulary(const voxl::testing::TempDir& dir, const std::string& text) {
  const auto path = dir.path() / "vocab.json";
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(Tokenizer, decodesIdsByTheTokenTextRule) {
  voxl::testing::TempDir dir;
  const Tokenizer tokenizer(writeVocabulary(dir, R"({"1": "\u2581hello", "2": "\u2581wor", "3": "ld",
      "4": "\t\u2581x\n", "5": "\u2581\u2581"})"));
  struct Case {
    std::vector<int> ids;
    const char* text;
  };
  const Case cases[] = {
      {{}, ""},
      {{1, 2}, "hello wor"},       // the first mark becomes a space and is trimmed
      {{1, 2, 3}, "hello world"},  // a piece without a mark joins the one before
      {{2, 99, 3}, "world"},       // an unknown id is skipped; its neighbours join
      {{4, 1}, "x\n hello"},       // tabs trimmed, line breaks and inner spaces kept
      {{1, 5, 2}, "hello   wor"},  // runs of inner spaces are not collapsed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tokenizer.decode(c.ids), c.text);
    // The streaming utility's token decoding must give the same text as the tokenizer for every
    // case.
    EXPECT_EQ(StreamingAsrUtils::decodeTokens(c.ids, tokenizer), c.text);
  }
}

TEST(Tokenizer, mapsOnlyDecimalMemberNames) {
  voxl::testing::TempDir dir;
  const Tokenizer tokenizer(writeVocabulary(
      dir, R"({"7": "a", "x": "b", " 8": "c", "+9": "d", "-3": "e", "12a": "f", "99999999999999999999": "g",
               "-9223372036854775808": "h", "+": "i", "10": "j", "010": "k"})"));
  // All eleven members are kept by name, including ones that are not ids, such as "x".
  EXPECT_EQ(tokenizer.vocab().size(), 11u);
  EXPECT_EQ(tokenizer.vocab().at("x"), "b");
  // Left out: "x" and "12a" are not all digits, " 8" starts with a space, "+" has no digits, and
  // "99999999999999999999" does not fit in 64 bits. INT64_MIN fits exactly.
  const std::map<std::int64_t, std::string> expected = {{7, "a"}, {9, "d"}, {-3, "e"}, {INT64_MIN, "h"}, {10, "j"}};
  EXPECT_EQ(tokenizer.idToToken(), expected);  // "010" names 10 again: the first wins
}

TEST(Tokenizer, reportsUnreadableAndMalformedFiles) {
  voxl::testing::TempDir dir;
  // A missing file fails while reading, before any parsing.
  EXPECT_THROW(Tokenizer(dir.path() / "missing.json"), std::filesystem::filesystem_error);
  EXPECT_THROW(Tokenizer(writeVocabulary(dir, "{")), nlohmann::json::parse_error);
  struct Case {
    const char* text;
    const char* detail;
  };
  // These files parse as JSON but are not an object of texts; each detail follows the path in the
  // message.
  const Case cases[] = {{R"(["a", "b"])", "not a JSON object"}, {R"({"1": 5})", "the value of \"1\" is not a text"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto path = writeVocabulary(dir, c.text);
    try {
      Tokenizer tokenizer(path);
      ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
      // processingFailed puts "ASR processing failed: " before its message, and the tokenizer adds
      // the path and the detail.
      EXPECT_EQ(std::string(error.what()),
                "ASR processing failed: Invalid vocabulary file " + path.string() + ": " + c.detail);
    }
  }
}

}  // namespace
}  // namespace VoxLattice
