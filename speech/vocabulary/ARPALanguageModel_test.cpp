/*
 * Tests ARPA loading and scoring against small files written into a temporary folder. The files
 * cover mixed tabs and spaces, CRLF endings, lines without back-offs, an unused 3-gram section
 * with a malformed line, text after the end marker, decomposed spellings, empty files, a missing
 * file and a non-UTF-8 line. Scoring cases walk each branch of score.
 */
#include "speech/vocabulary/ARPALanguageModel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "testing/OutputCapture.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

// Expected values are written as base-10 values times this factor, mirroring load's conversion.
constexpr float kLn10 = ARPALanguageModel::log10ToNat;

// Always writes the same file name, so writing again in one folder replaces the file.
std::filesystem::path write(const voxl::testing::TempDir& dir, const std::string& text) {
  const auto path = dir.path() / "lm.arpa";
  // Binary mode keeps the CRLF bytes exactly as written.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(ARPALanguageModel, readsUnigramsBigramsAndBackoffs) {
  voxl::testing::TempDir dir;
  // Tabs, spaces, a line without back-off, CRLF endings, a 3-gram section and a
  // malformed line in it, and a line after the end that must not be read.
  const auto path = write(dir,
                          "\\data\\\r\n"
                          "ngram 1=4\r\n"
                          "ngram 2=3\r\n"
                          "\r\n"
                          "\\1-grams:\r\n"
                          "-1.0\tthe\t-0.5\r\n"
                          "-2.0 meeting -0.25\r\n"
                          "-1.5\tnotes\r\n"
                          "-3.0\tcafe\xCC\x81\n"
                          "\\2-grams:\n"
                          "-0.5\tthe\tmeeting\t-0.3\n"
                          "-0.7 the notes\n"
                          "-0.9  meeting   notes\n"
                          "\\3-grams:\n"
                          "oops\tthe\tmeeting\tnotes\n"
                          "\\end\\\n"
                          "-0.1\tlate\n");
  // The malformed line's warning is expected on standard error.
  voxl::testing::OutputCapture warnings(STDERR_FILENO);
  const auto lm = ARPALanguageModel::load(path);
  // The warning shows the trimmed line with its inner tabs kept.
  EXPECT_NE(warnings.text().find("Skipping malformed ARPA line: oops\tthe\tmeeting\tnotes"), std::string::npos);

  // Four unigrams, with the decomposed cafe among them; "late" comes after the end marker and is
  // not read.
  ASSERT_EQ(lm.unigrams.size(), 4u);
  EXPECT_FLOAT_EQ(lm.unigrams.at("the").logProb, -1.0f * kLn10);
  EXPECT_FLOAT_EQ(lm.unigrams.at("the").backoff, -0.5f * kLn10);
  EXPECT_FLOAT_EQ(lm.unigrams.at("meeting").backoff, -0.25f * kLn10);
  // Exactly zero, because the line has no back-off field.
  EXPECT_EQ(lm.unigrams.at("notes").backoff, 0.0f);
  EXPECT_FLOAT_EQ(lm.bigrams.at("the").at("meeting").backoff, -0.3f * kLn10);
  EXPECT_FLOAT_EQ(lm.bigrams.at("the").at("notes").logProb, -0.7f * kLn10);
  EXPECT_FLOAT_EQ(lm.bigrams.at("meeting").at("notes").logProb, -0.9f * kLn10);
  EXPECT_FALSE(lm.unigrams.contains("late"));

  struct Case {
    const char* word;
    std::optional<std::string> prev;
    float expected;
  };
  // Each case takes a different path through score: known bigram, back-off plus unigram, no
  // context, unknown context, known context with an unknown word, and a spelling that differs only
  // in composition.
  const Case cases[] = {
      {"meeting", "the", -0.5f * kLn10},                   // known bigram: no back-off added
      {"the", "meeting", -0.25f * kLn10 + -1.0f * kLn10},  // back-off of the context + unigram
      {"the", std::nullopt, -1.0f * kLn10},
      {"zebra", "unknown", ARPALanguageModel::unkLogProb},
      {"zebra", "the", -0.5f * kLn10 + ARPALanguageModel::unkLogProb},
      {"caf\xC3\xA9", std::nullopt, -3.0f * kLn10},  // composed and decomposed spellings meet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_FLOAT_EQ(lm.score(c.word, c.prev), c.expected);
  }
}

TEST(ARPALanguageModel, emptyFileScoresEverythingUnknown) {
  voxl::testing::TempDir dir;
  // An empty file yields empty maps, so every word scores as unknown.
  EXPECT_EQ(ARPALanguageModel::load(write(dir, "")).score("x"), ARPALanguageModel::unkLogProb);
  // An unknown context adds no back-off.
  EXPECT_EQ(ARPALanguageModel().score("x", "y"), ARPALanguageModel::unkLogProb);
}

TEST(ARPALanguageModel, reportsFilesItCannotRead) {
  voxl::testing::TempDir dir;
  try {
    ARPALanguageModel::load(dir.path() / "missing.arpa");
    FAIL();
  } catch (const ARPAError& error) {
    EXPECT_EQ(error.kind(), ARPAError::Kind::cannotOpen);
    EXPECT_EQ(std::string(error.what()), "Cannot open ARPA file: " + (dir.path() / "missing.arpa").string());
  }
  // The literal is split after \xFF because a hex escape would otherwise also take the following
  // 'd'. The bad byte is on the third line, after two good ones.
  const auto bad = write(dir,
                         "\\1-grams:\n-1.0\tgood\n-1.0\tba\xFF"
                         "d\n");
  try {
    ARPALanguageModel::load(bad);
    FAIL();
  } catch (const ARPAError& error) {
    EXPECT_EQ(error.kind(), ARPAError::Kind::invalidText);
    EXPECT_EQ(std::string(error.what()), "Invalid ARPA file: " + bad.string() + ", line 3: not UTF-8 text");
  }
}

}  // namespace
}  // namespace VoxLattice
