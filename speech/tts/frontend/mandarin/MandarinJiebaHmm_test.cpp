/*
 * Tests the Viterbi segmenter on small hand-built tables whose best path is plain. The cases cover
 * ties, strict wins for single, middle states, multi-scalar characters and tables where every
 * score is -inf. A further test compares the segmenter with a reference Python segmenter on that
 * segmenter's own tables, when the interpreter and the package are installed.
 */
#include "speech/tts/frontend/mandarin/MandarinJiebaHmm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
using Scores = MandarinJiebaHmmTables::Scores;
using Trans = std::array<Scores, 4>;

// Every transition allowed at no cost.
constexpr Trans kFree = {{{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}};
// Only single -> single.
constexpr Trans kSinglesOnly = {{{-kInf, -kInf, -kInf, -kInf},
                                 {-kInf, -kInf, -kInf, -kInf},
                                 {-kInf, -kInf, -kInf, -kInf},
                                 {-kInf, -kInf, -kInf, 0}}};
// Only begin -> end and end -> begin: two-character words.
constexpr Trans kPairsOnly = {
    {{-kInf, -kInf, 0, -kInf}, {-kInf, -kInf, -kInf, -kInf}, {0, -kInf, -kInf, -kInf}, {-kInf, -kInf, -kInf, -kInf}}};

// Builds fresh tables and a fresh segmenter on each call, so no case affects another.
std::vector<std::string> segment(Scores start, Trans trans, MandarinJiebaHmmTables::EmissionTable emit,
                                 const std::string& text) {
  return MandarinJiebaHmm(MandarinJiebaHmmTables(start, trans, std::move(emit))).segment(text);
}

// Raw values just above and just below the range both give nullopt.
TEST(JiebaHmmState, buildsFromRawValuesZeroToThree) {
  EXPECT_EQ(jiebaHmmStateFromRaw(0), JiebaHmmState::begin);
  EXPECT_EQ(jiebaHmmStateFromRaw(3), JiebaHmmState::single);
  EXPECT_EQ(jiebaHmmStateFromRaw(4), std::nullopt);
  EXPECT_EQ(jiebaHmmStateFromRaw(-1), std::nullopt);
}

TEST(MandarinJiebaHmm, segmentsByTheBestPath) {
  struct Case {
    const char* name;
    Scores start;
    Trans trans;
    MandarinJiebaHmmTables::EmissionTable emit;
    const char* text;
    std::vector<std::string> expected;
  };
  // With free transitions, "emission decides" takes S, B, E: -1 - 0.1 for 好, then -0.1 and -0.1,
  // total -1.3, far above any path using a -9 emission. "middle states" reads B, M, M, E, S at
  // zero cost, giving abcd and e. With no emission entries every character scores the same, so in
  // the unknown-character case the pair-only transitions alone force B, E, B, E.
  const std::vector<Case> cases = {
      {"empty", {0, 0, 0, 0}, kFree, {}, "", {}},
      {"one character whatever the tables", {-kInf, -kInf, -kInf, -kInf}, kSinglesOnly, {}, "中", {"中"}},
      {"begin end is one word", {0, -kInf, -kInf, -kInf}, kPairsOnly, {}, "中国", {"中国"}},
      {"single single is two words", {-kInf, -kInf, -kInf, 0}, kSinglesOnly, {}, "中国", {"中", "国"}},
      {"unknown characters follow start and transitions",
       {0, -kInf, -kInf, -kInf},
       kPairsOnly,
       {},
       "甲乙丙丁",
       {"甲乙", "丙丁"}},
      // Both end states score 2 x unknownCharLogProb: the run ends on `end`.
      {"tie ends a word", {0, 0, 0, 0}, kFree, {}, "甲乙", {"甲乙"}},
      {"single wins only when strictly better",
       {0, 0, 0, 0},
       kFree,
       {{"甲", {0, 0, 0, 0}}, {"乙", {0, 0, 0, 1e-9}}},
       "甲乙",
       {"甲", "乙"}},
      {"emission decides",
       {-1, -kInf, -kInf, -1},
       kFree,
       {{"好", {-9, -9, -9, -0.1}}, {"我", {-0.1, -9, -9, -9}}, {"们", {-9, -9, -0.1, -9}}},
       "好我们",
       {"好", "我们"}},
      {"middle states",
       {0, -kInf, -kInf, -kInf},
       kFree,
       {{"a", {0, -9, -9, -9}},
        {"b", {-9, 0, -9, -9}},
        {"c", {-9, 0, -9, -9}},
        {"d", {-9, -9, 0, -9}},
        {"e", {-9, -9, -9, 0}}},
       "abcde",
       {"abcd", "e"}},
      {"characters, not scalars", {-kInf, -kInf, -kInf, 0}, kSinglesOnly, {}, "e\u0301中", {"e\u0301", "中"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(segment(c.start, c.trans, c.emit, c.text), c.expected);
  }
}

TEST(MandarinJiebaHmm, joinedWordsGiveBackTheInputEvenWithImpossibleTables) {
  // Nothing can start: every score is -inf and the back-pointers take the first choice.
  const auto words = segment({-kInf, -kInf, -kInf, -kInf}, kSinglesOnly, {}, "一二三四五");
  // Only the concatenation is checked, not where the cuts fall.
  std::string joined;
  for (const auto& word : words) joined += word;
  EXPECT_EQ(joined, "一二三四五");
}

// Converts the Debian python3-jieba probability tables into the three files and prints
// its own HMM segmentation of each line of the input, words separated by spaces.
constexpr const char* kConverter = R"PY(
import struct, sys
sys.path.insert(0, "/usr/lib/python3/dist-packages")
from jieba.finalseg import prob_start, prob_trans, prob_emit, cut
folder = sys.argv[1]
states = "BMES"
def pack(value):
    return struct.pack("<f", value if value > -3.4e38 else float("-inf"))
with open(folder + "/jieba_hmm_start.bin", "wb") as f:
    for s in states:
        f.write(pack(prob_start.P[s]))
with open(folder + "/jieba_hmm_trans.bin", "wb") as f:
    for a in states:
        for b in states:
            f.write(pack(prob_trans.P[a].get(b, -3.14e100)))
chars = set()
for s in states:
    chars.update(prob_emit.P[s].keys())
with open(folder + "/jieba_hmm_emit.bin", "wb") as f:
    for c in sorted(chars):
        f.write(struct.pack("<I", ord(c)))
        for s in states:
            f.write(pack(prob_emit.P[s].get(c, -3.14e100)))
with open(folder + "/sentences.txt", encoding="utf-8") as f, open(folder + "/expected.txt", "w", encoding="utf-8") as out:
    for line in f.read().split("\n"):
        if line:
            out.write(" ".join(cut(line)) + "\n")
)PY";

// Skipped unless the interpreter and the reference package are at those fixed paths. The script
// writes absent entries as -inf, because -3.14e100 does not fit a float.
TEST(MandarinJiebaHmm, agreesWithTheReferenceSegmenterOnItsOwnTables) {
  if (!std::filesystem::exists("/usr/bin/python3") ||
      !std::filesystem::exists("/usr/lib/python3/dist-packages/jieba/finalseg/prob_emit.py")) {
    GTEST_SKIP() << "python3-jieba is not installed";
  }
  voxl::testing::TempDir dir;
  // Every character here is in the reference emission table.
  const std::vector<std::string> sentences = {
      "他来到了网易杭研大厦", "小明硕士毕业于中国科学院计算所",
      "我爱北京天安门广场",   "今天天气不错我们去公园散步吧",
      "南京市长江大桥",       "研究生命的起源",
  };
  {
    // Scoped so both files are flushed and closed before the script runs.
    std::ofstream out(dir.path() / "sentences.txt");
    for (const auto& sentence : sentences) out << sentence << "\n";
    std::ofstream(dir.path() / "convert.py") << kConverter;
  }
  // Both paths are single-quoted for the shell, and the script's stderr is discarded.
  const std::string command =
      "/usr/bin/python3 '" + (dir.path() / "convert.py").string() + "' '" + dir.path().string() + "' 2>/dev/null";
  // A nonzero exit, a failed import included, fails here rather than later at load.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  const MandarinJiebaHmm hmm(MandarinJiebaHmmTables::load(dir.path()));
  // A small table would mean the conversion did not write the reference emission data.
  EXPECT_GT(hmm.tables().emit().size(), 5000u);
  std::ifstream expected(dir.path() / "expected.txt");
  for (const auto& sentence : sentences) {
    SCOPED_TRACE(sentence);
    std::string line;
    ASSERT_TRUE(std::getline(expected, line));
    std::string actual;
    // Joins with single spaces as the script does, so the lines compare as plain text.
    for (const auto& word : hmm.segment(sentence)) actual += (actual.empty() ? "" : " ") + word;
    EXPECT_EQ(actual, line);
  }
}

}  // namespace
}  // namespace VoxLattice
