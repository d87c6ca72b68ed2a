/*
 * Checks the tokenizer against fixture files, comparing their vocabulary and the expected ids for
 * each input line with the parsed model and encode, then against small vocabularies built in
 * memory by model(), and finally with an empty model. In the small cases ids are positions in the
 * piece list.
 */
#include "speech/tts/pockettts/SentencePieceTokenizer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/TestPaths.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;

const fs::path kTokenizerTestData = voxl::testing::sourceDir() / "speech/tts/pockettts/testdata";
const std::string kMark = "\u2581";

// The whole file as bytes; an unopened file gives an empty string.
std::string readTokenizerFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string tokenizerVarint(std::uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
  return out;
}

// A model message holding the pieces with their scores.
std::string model(const std::vector<std::pair<std::string, float>>& pieces) {
  std::string out;
  for (const auto& [text, score] : pieces) {
    // 0x0A is field 1 length-delimited (the text) and 0x15 field 2 fixed32 (the score); the body
    // is then wrapped as another field 1 of the model.
    std::string body = "\x0A" + tokenizerVarint(text.size()) + text + "\x15";
    char bits[4];
    std::memcpy(bits, &score, 4);  // little-endian host
    body.append(bits, 4);
    out += "\x0A" + tokenizerVarint(body.size()) + body;
  }
  return out;
}

TEST(SentencePieceTokenizerTest, fixtureMatchesTheTrainerVocabularyAndEncoder) {
  const SentencePieceTokenizer tokenizer(readTokenizerFile(kTokenizerTestData / "tokenizer.model"));
  const std::vector<std::string> vocab = lines(kTokenizerTestData / "tokenizer_vocab.tsv");
  ASSERT_EQ(tokenizer.pieces().size(), vocab.size());
  for (std::size_t i = 0; i < vocab.size(); ++i) {
    const std::size_t tab = vocab[i].find('\t');
    EXPECT_EQ(tokenizer.pieces()[i].piece, vocab[i].substr(0, tab)) << i;
    // Scores are compared within 1e-4 of their decimal text in the vocabulary file.
    EXPECT_NEAR(tokenizer.pieces()[i].score, std::stof(vocab[i].substr(tab + 1)), 1e-4) << i;
  }
  EXPECT_EQ(tokenizer.maxPieceLength(), 6u);  // "▁hello", "▁again", "▁world"

  const std::vector<std::string> inputs = lines(kTokenizerTestData / "encode_input.txt");
  const std::vector<std::string> expected = lines(kTokenizerTestData / "encode_ids.txt");
  ASSERT_EQ(inputs.size(), expected.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::vector<int> ids;
    std::istringstream in(expected[i]);
    // Each expected line holds the ids separated by white space.
    for (int id = 0; in >> id;) ids.push_back(id);
    EXPECT_EQ(tokenizer.encode(inputs[i]), ids) << inputs[i];
  }
  // Two spaces keep their own mark: ▁hello ▁ ▁world.
  const std::vector<int> twoSpaces = tokenizer.encode("hello  world");
  // ASSERT keeps twoSpaces[1] from being read when fewer ids come back.
  ASSERT_EQ(twoSpaces.size(), 3u);
  EXPECT_EQ(tokenizer.pieces()[static_cast<std::size_t>(twoSpaces[1])].piece, kMark);
}

TEST(SentencePieceTokenizerTest, searchRulesOnSmallVocabularies) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, float>> pieces;
    std::string text;
    std::vector<int> ids;
  };
  // e followed by U+0301, the decomposed form of U+00E9.
  const std::string nfdE = "e\u0301";
  // A lone space yields the leading mark plus the space's own. In "NFC piece matches NFD text" the
  // text is two scalars, so "zz" raises maxPieceLength to 2, and the candidate holds U+0301, which
  // is not inert, so it is normalised to U+00E9 before lookup. In "fallback drops scalars without
  // a piece" the model has no mark, so the leading mark is dropped too.
  const Case cases[] = {
      {"empty text", {{kMark, 0}}, "", {}},
      {"a lone space is two marks", {{kMark, -1}}, " ", {0, 0}},
      {"only U+0020 becomes a mark", {{kMark, -1}, {"\t", -1}, {"a", -1}}, "a\ta", {0, 2, 1, 2}},
      // ▁ a b and ▁ ab both total -2: the last piece starting earlier (ab) wins.
      {"tie keeps the longer last piece", {{kMark, 0}, {"a", -1}, {"b", -1}, {"ab", -2}}, "ab", {0, 3}},
      {"higher score wins", {{kMark, 0}, {"a", -1}, {"b", -1}, {"ab", -2.5f}}, "ab", {0, 1, 2}},
      {"duplicate pieces give the later id", {{kMark, 0}, {"x", -1}, {"x", -1}}, "x", {0, 2}},
      // The emoji is in no piece: every scalar on its own, "hi" unused, the emoji dropped.
      {"uncovered scalar falls back per scalar",
       {{kMark, 0}, {"h", -1}, {"i", -1}, {"hi", -0.5f}},
       "hi\U0001F600",
       {0, 1, 2}},
      {"fallback drops scalars without a piece", {{"h", -1}}, "h\U0001F600h", {0, 0}},
      {"NFD piece matches NFC text", {{kMark, 0}, {nfdE, -1}}, "\u00E9", {0, 1}},
      // Candidates are as long as the longest piece ("zz"), so the two-scalar NFD text is tried.
      {"NFC piece matches NFD text", {{kMark, 0}, {"\u00E9", -1}, {"zz", -1}}, nfdE, {0, 1}},
      {"piece without text is never used", {{"", 5}, {kMark, -1}, {"a", -1}}, "a", {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const SentencePieceTokenizer tokenizer(model(c.pieces));
    EXPECT_EQ(tokenizer.encode(c.text), c.ids);
  }
}

TEST(SentencePieceTokenizerTest, emptyModelEncodesNothing) {
  // With no pieces the search can try no candidate, so best[n] stays unreachable and the
  // per-scalar fallback finds nothing either.
  const SentencePieceTokenizer tokenizer("");
  EXPECT_TRUE(tokenizer.pieces().empty());
  EXPECT_EQ(tokenizer.maxPieceLength(), 0u);
  EXPECT_TRUE(tokenizer.encode("hello world").empty());
  EXPECT_THROW(SentencePieceTokenizer("\x0B"), SentencePieceProto::ParseError);  // wire type 3
}

}  // namespace
}  // namespace VoxLattice
