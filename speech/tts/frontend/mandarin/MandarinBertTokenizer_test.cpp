/*
 * Tests loading line-numbered vocabularies from temporary files and the order in which missing
 * special tokens are reported. Also tests encoding against a small hand-built vocabulary: framing,
 * [UNK] substitution, padding and truncation.
 */
#include "speech/tts/frontend/mandarin/MandarinBertTokenizer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using Ids = std::vector<std::int32_t>;

MandarinBertTokenizer loadText(const std::string& text) {
  voxl::testing::TempDir dir;
  // Binary mode keeps carriage returns as written; the temporary stream closes at the end of this
  // statement, so the bytes are on disk before load reads them.
  std::ofstream(dir.path() / "vocab.txt", std::ios::binary) << text;
  return MandarinBertTokenizer::load(dir.path() / "vocab.txt");
}

TEST(MandarinBertTokenizer, idsAreLineNumbers) {
  const struct {
    const char* name;
    std::string text;
    std::map<std::string, std::int32_t> expected;
    std::size_t size;
  } cases[] = {
      {"final line feed", "[PAD]\n[UNK]\n[CLS]\n[SEP]\n行\n", {{"[CLS]", 2}, {"行", 4}}, 5},
      {"no final line feed", "[PAD]\n[UNK]\n[CLS]\n[SEP]\n行", {{"行", 4}}, 5},
      {"blank line in the middle", "[PAD]\n\n[UNK]\n[CLS]\n[SEP]\n", {{"", 1}, {"[UNK]", 2}, {"[SEP]", 4}}, 5},
      {"crlf", "[PAD]\r\n[UNK]\r\n[CLS]\r\n[SEP]\r\n行\r\n", {{"[SEP]", 3}, {"行", 4}}, 5},
      {"later duplicate wins", "[PAD]\n[UNK]\n[CLS]\n[SEP]\n行\n[PAD]\n", {{"[PAD]", 5}}, 5},
  };
  // The duplicate case still has size 5, since the later [PAD] replaces the first entry instead of
  // adding one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MandarinBertTokenizer tokenizer = loadText(c.text);
    EXPECT_EQ(tokenizer.vocab().size(), c.size);
    for (const auto& [token, id] : c.expected) EXPECT_EQ(tokenizer.vocab().at(token), id) << token;
  }
}

TEST(MandarinBertTokenizer, missingSpecialTokensAreNamedInLookupOrder) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "BERT vocab is missing required special token '[CLS]'"},
      {"[SEP]\n[PAD]\n[UNK]\n", "BERT vocab is missing required special token '[CLS]'"},
      {"[CLS]\n[PAD]\n", "BERT vocab is missing required special token '[SEP]'"},
      {"[CLS]\n[SEP]\n[UNK]\n", "BERT vocab is missing required special token '[PAD]'"},
      {"[CLS]\n[SEP]\n[PAD]\n", "BERT vocab is missing required special token '[UNK]'"},
  };
  // An empty file loads as an empty map, so it fails on [CLS], the first token looked up, rather
  // than with emptyVocab.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      loadText(c.text);
      ADD_FAILURE() << "loaded";
    } catch (const MandarinBertTokenizer::LoadError& e) {
      EXPECT_EQ(e.what(), std::string(c.message));
      EXPECT_EQ(e.kind(), MandarinBertTokenizer::LoadError::Kind::missingSpecialToken);
    }
  }
  // emptyVocab is checked only for its message, which embeds the path as given.
  EXPECT_STREQ(MandarinBertTokenizer::LoadError::emptyVocab("/v/vocab.txt").what(),
               "BERT vocab at /v/vocab.txt is empty");
  // A missing file fails while reading, before any UTF-8 or token check.
  EXPECT_THROW(MandarinBertTokenizer::load("/nonexistent/vocab.txt"), std::filesystem::filesystem_error);
}

TEST(MandarinBertTokenizer, encodeFramesPadsAndCuts) {
  // The ids are chosen so the expected vectors read directly: [PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3.
  const MandarinBertTokenizer tokenizer({{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"行", 4}, {"业", 5}});
  const struct {
    const char* name;
    std::vector<std::string> chars;
    std::int64_t maxLength;
    Ids ids;
    Ids mask;
    std::vector<std::int64_t> positions;
  } cases[] = {
      {"empty", {}, 5, {2, 3, 0, 0, 0}, {1, 1, 0, 0, 0}, {}},
      {"unknown character", {"行", "x", "业"}, 6, {2, 4, 1, 5, 3, 0}, {1, 1, 1, 1, 1, 0}, {1, 2, 3}},
      {"exactly full", {"行", "业"}, 4, {2, 4, 5, 3}, {1, 1, 1, 1}, {1, 2}},
      {"cut to maxLength - 2", {"行", "业", "行", "业"}, 4, {2, 4, 5, 3}, {1, 1, 1, 1}, {1, 2}},
      {"maxLength 2 keeps no character", {"行"}, 2, {2, 3}, {1, 1}, {}},
  };
  // Token type ids are all 0 and exactly maxLength long in every case, so they are checked outside
  // the table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto encoded = tokenizer.encode(c.chars, c.maxLength);
    EXPECT_EQ(encoded.inputIds, c.ids);
    EXPECT_EQ(encoded.attentionMask, c.mask);
    EXPECT_EQ(encoded.tokenTypeIds, Ids(static_cast<std::size_t>(c.maxLength), 0));
    EXPECT_EQ(encoded.tokenPositionForChar, c.positions);
  }
}

}  // namespace
}  // namespace VoxLattice
