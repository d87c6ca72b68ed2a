/*
 * Tests MandarinG2P end to end against the small fixture dictionary: the whole pipeline through
 * phonemize, the static text helpers, how the polyphone classifier and a broken classifier change
 * the output, user lexicon entries, the segments and polyphone targets that segment returns, and
 * that the HMM leaves readings alone. The helpers parse the fixture's serialised tables into a
 * dictionary and write a classifier, either the fixture's or one built from a given graph, into a
 * temporary folder.
 */
#include "speech/tts/frontend/mandarin/MandarinG2P.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "speech/tts/voices/kokoro/common/ZododiVavError.h"
#include "testing/MandarinModelBuilder.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/OutputCapture.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using voxl::testing::MandarinFixture;
using Kind = MandarinG2P::Segment::Kind;

// A view of the string's bytes with no copy; it is valid only while the string lives.
std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The serialised tables are held in locals so the spans passed to the two parse calls stay valid
// while those calls run.
MandarinPinyinDict dictOf(const MandarinFixture& fixture) {
  const std::string singles = fixture.singlesBytes();
  const std::string phrases = fixture.phrasesBytes();
  return MandarinPinyinDict(MandarinPinyinDict::parsePhrases(bytes(phrases)),
                            MandarinPinyinDict::parseSingles(bytes(singles)));
}

// Adds a single reading that bopomofo cannot write, so tests can check that the syllable is
// dropped ("嗯你" gives "ㄋㄧ3") and that input made only of it fails.
MandarinFixture fixtureWithUnencodable() {
  MandarinFixture fixture = voxl::testing::standardMandarinFixture();
  fixture.singles.push_back({0x55EF, {"ńg"}});  // 嗯: bopomofo cannot write it
  return fixture;
}

// With an empty graph, the fixture's classifier is written; otherwise a model folder named
// "Broken" is built from the graph text. 512 is the maxLength the classifier passes to its
// tokenizer.
std::shared_ptr<MandarinG2pwModel> makeG2pw(const MandarinFixture& fixture, const std::string& graph = {}) {
  voxl::testing::TempDir dir;
  voxl::testing::writeMandarinFiles(dir.path(), fixture);
  const auto folder = graph.empty() ? voxl::testing::writeMandarinG2pwModel(dir.path(), fixture)
                                    : voxl::testing::writeModelFolder(dir.path(), "Broken", graph);
  return std::make_shared<MandarinG2pwModel>(platform::ml::MLModel::load(folder),
                                             MandarinBertTokenizer::load(dir.path() / "vocab.txt"),
                                             MandarinPolyphoneCatalog::load(dir.path() / "POLYPHONIC_CHARS.txt"), 512);
}

// Returns the error detail and checks that the kind is inputProcessingFailed. "(no error)" turns a
// missing throw into a string mismatch; other exception types escape and fail the test.
std::string failure(const MandarinG2P& g2p, std::string_view text) {
  try {
    g2p.phonemize(text);
  } catch (const ZododiVavError& e) {
    EXPECT_EQ(e.kind(), ZododiVavError::Kind::inputProcessingFailed);
    return e.detail();
  }
  return "(no error)";
}

// There is no HMM and no classifier, so every polyphone keeps its first dictionary reading.
TEST(MandarinG2P, phonemizesWithTheDictionaries) {
  const MandarinG2P g2p(dictOf(fixtureWithUnencodable()), std::nullopt, nullptr);
  const struct {
    const char* text;
    const char* phonemes;
  } cases[] = {
      {"你好。", "ㄋㄧ2ㄏㄠ3."},
      {"你好，世界！", "ㄋㄧ2ㄏㄠ3,ㄕ十4ㄐㄝ4!"},
      {"\uFF0C", ","},
      {"a \t\u3000 b", "a b"},
      {"  \u300C你好\u300D\n", "\u201Cㄋㄧ2ㄏㄠ3\u201D"},
      // The four-character phrase as a whole; its head alone is no phrase.
      {"中国人民", "ㄓ中1ㄍ我2ㄖㄣ2ㄇ阴2"},
      {"中国", "ㄓ中1ㄍ我2"},
      // A polyphone takes its first reading; third-tone sandhi over the run.
      {"我很好", "我2ㄏㄣ2ㄏㄠ3"},
      {"行", "ㄒ应2"},
      {"花儿", "ㄏ穵ㄦ1"},
      // Characters without readings are copied, alone or between syllables.
      {"猫", "猫"},
      {"猫☃猫", "猫☃猫"},
      {"你猫好", "ㄋㄧ3猫ㄏㄠ3"},
      // The untranslatable syllable is dropped, the rest stays.
      {"嗯你", "ㄋㄧ3"},
      // Numbers become hanzi first (二 has no reading here).
      {"2", "二"},
      // Composed and decomposed input read the same.
      {"e\u0301你", "\u00E9ㄋㄧ3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(g2p.phonemize(c.text), c.phonemes);
  }
  // Input that normalises to nothing fails before segmentation; "嗯" alone fails later, because its
  // only syllable is dropped and no phonemes reach the output.
  EXPECT_EQ(failure(g2p, ""), "(empty input)");
  EXPECT_EQ(failure(g2p, " \n\u3000\t"), "(empty input)");
  EXPECT_EQ(failure(g2p, "嗯"), "Mandarin G2P produced no phonemes for input '嗯'");
}

TEST(MandarinG2P, normalizeTextAndLooksLikeHanzi) {
  EXPECT_EQ(MandarinG2P::normalizeText(
                "\uFF0C\u3001\u3002\uFF01\uFF1F\uFF1B\uFF1A\uFF08\uFF09\uFF0F\u300C\u300E\u300D\u300F"),
            ",,.!?;:()/\u201C\u201C\u201D\u201D");
  // \r\n and U+2028 count as white space: the leading and trailing runs are trimmed and the inner
  // run becomes one blank.
  EXPECT_EQ(MandarinG2P::normalizeText("\n\n a\r\n\u2028 b  "), "a b");
  // These are the range edges: U+3400, U+4DBF and U+9FFF are inside, while U+4DC0 (one past
  // U+4DBF) and U+A000 are outside. One hanzi anywhere in the string is enough ("a中"), and
  // bopomofo never counts.
  const struct {
    const char* text;
    bool hanzi;
  } cases[] = {
      {"", false},      {"ひらがな", false}, {"ㄋㄧ2ㄏㄠ3", false}, {"a中", true},     {"\u3400", true},
      {"\u4DBF", true}, {"\u9FFF", true},    {"\u4DC0", false},     {"\uA000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MandarinG2P::looksLikeHanzi(c.text), c.hanzi);
  }
}

// Here the classifier picks 行's reading from the next character: háng before 业, xíng before 走.
TEST(MandarinG2P, theClassifierChoosesByContextAndInterruptsSandhi) {
  const MandarinFixture fixture = voxl::testing::standardMandarinFixture();
  const MandarinG2P g2p(dictOf(fixture), std::nullopt, makeG2pw(fixture));
  EXPECT_EQ(g2p.phonemize("行业"), "ㄏㄤ2ㄝ4");
  EXPECT_EQ(g2p.phonemize("行走"), "ㄒㄧㄥ2ㄗㄡ3");
  // The classifier's 好 (first label on a tie) is copied as it is: 很 keeps its third
  // tone, where the dictionary reading made it a second tone above.
  EXPECT_EQ(g2p.phonemize("我很好"), "我2ㄏㄣ3ㄏㄠ3");
  // 你好 is a phrase: no target, sandhi as usual.
  EXPECT_EQ(g2p.phonemize("你好"), "ㄋㄧ2ㄏㄠ3");
}

// The graph names its output "scores", so the classifier throws missingOutput on its first target.
// phonemize logs the error and keeps the dictionary readings, and the output matches the run
// without a classifier, with sandhi still applied.
TEST(MandarinG2P, aFailingClassifierIsLoggedAndTheDictionaryReadingsKept) {
  const MandarinFixture fixture = voxl::testing::standardMandarinFixture();
  const MandarinG2P g2p(dictOf(fixture), std::nullopt, makeG2pw(fixture, R"(
<ir_version: 8, opset_import: ["" : 17]>
broken (int32[1, N] input_ids, int32[1, N] attention_mask, int32[1, N] token_type_ids, int32[1] target_position)
    => (float[1, 2] scores) {
  scores = Constant <value = float[1, 2] {0, 1}> ()
})"));
  std::string output;
  std::string phonemes;
  {
    // The capture is scoped so stderr is restored before the assertions read the text.
    voxl::testing::OutputCapture capture(STDERR_FILENO);
    phonemes = g2p.phonemize("我很好行业");
    output = capture.text();
  }
  EXPECT_EQ(phonemes, "我2ㄏㄣ2ㄏㄠ3ㄒ应2ㄝ4");
  EXPECT_NE(output.find("g2pW disambiguation failed (g2pW model output 'logits' is missing) \u2014 falling back to "
                        "dict pick"),
            std::string::npos)
      << output;
}

// User syllables act like dictionary readings. A "@" bopomofo token is copied as written and
// breaks the sandhi run, which is why 很 keeps its third tone in the second case.
TEST(MandarinG2P, lexiconTokens) {
  const MandarinG2P plain(dictOf(voxl::testing::standardMandarinFixture()), std::nullopt, nullptr);
  const struct {
    const char* name;
    const char* lexicon;
    const char* text;
    const char* phonemes;
  } cases[] = {
      // User syllables join sandhi; user bopomofo interrupts it like the classifier.
      {"syllables", "好 hao3", "我很好", "我2ㄏㄣ2ㄏㄠ3"},
      {"bopomofo", "好 @ㄏㄠ3", "我很好", "我2ㄏㄣ3ㄏㄠ3"},
      {"mixed tokens", "好 hao3 @ㄏㄠ3 hao3", "我好", "我2ㄏㄠ3ㄏㄠ3ㄏㄠ3"},
      // Lexicon before phrases: 你好 is read as the user says.
      {"before phrases", "你好 ni3 hao4", "你好", "ㄋㄧ3ㄏㄠ4"},
      // The run waiting before the word comes first, and sandhi runs across both.
      {"after a pending run", "老虎 lao3 hu3", "马老虎", "ㄇㄚ2ㄌㄠ2ㄏㄨ3"},
      {"not hanzi", "猫 mao1", "猫a猫", "ㄇㄠ1aㄇㄠ1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case copies the plain converter, so a lexicon set for one case never leaks into the
    // next.
    MandarinG2P g2p = plain;
    g2p.setCustomLexicon(MandarinCustomLexicon::parse(c.lexicon));
    EXPECT_EQ(g2p.phonemize(c.text), c.phonemes);
  }
  // The copy made before keeps its own (empty) lexicon.
  EXPECT_EQ(plain.phonemize("你好"), "ㄋㄧ2ㄏㄠ3");
  // The lexicon constructor takes neither HMM nor classifier, so hasG2pw is false.
  const MandarinG2P withLexicon(dictOf(voxl::testing::standardMandarinFixture()),
                                MandarinCustomLexicon::parse("猫 mao1\n"));
  EXPECT_FALSE(withLexicon.hasG2pw());
  EXPECT_EQ(withLexicon.phonemize("猫"), "ㄇㄠ1");
}

// The input is already normalised characters. The lexicon word 老虎 yields two segments: a syllables
// segment for lao3 and a segment that carries the "@" token's bopomofo as text.
TEST(MandarinG2P, segmentsInTextOrderWithPolyphoneTargets) {
  MandarinG2P g2p(dictOf(voxl::testing::standardMandarinFixture()), std::nullopt, nullptr);
  g2p.setCustomLexicon(MandarinCustomLexicon::parse("老虎 lao3 @ㄏㄨ3\n"));
  const std::vector<std::string> chars = {"a", "行", "长", "马", "老", "虎", ",", "你", "好"};
  const auto result = g2p.segment(chars);
  std::vector<Kind> kinds;
  for (const auto& segment : result.segments) kinds.push_back(segment.kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::literal, Kind::pinyin, Kind::pinyin, Kind::pinyin, Kind::syllables,
                                      Kind::literal, Kind::punctuation, Kind::pinyin}));
  EXPECT_EQ(result.segments[0].text, "a");
  EXPECT_EQ(result.segments[1].pinyin, std::vector<std::string>{"xíng"});
  EXPECT_EQ(result.segments[5].text, "ㄏㄨ3");
  EXPECT_EQ(result.segments[7].hanziCount, 2);
  // Each target pairs a segment index with a character index. For 行 and 长 both numbers match,
  // because every earlier character produced exactly one segment.
  EXPECT_EQ(result.targets, (std::vector<MandarinG2P::PolyphoneTarget>{{1, 1}, {2, 2}}));
}

TEST(MandarinG2P, theHmmCutsRunsWithoutChangingTheReadings) {
  // Tables that join every run into two-character words.
  const double no = -100.0;
  // Start favours begin only. Begin and middle lead to end, end and single lead to begin, and the
  // empty emission table makes every character unknown. Four characters therefore decode as begin,
  // end, begin, end: two words of two characters.
  MandarinJiebaHmmTables tables({0, no, no, no}, {{{no, no, 0, no}, {no, no, 0, no}, {0, no, no, no}, {0, no, no, no}}},
                                {});
  const MandarinJiebaHmm hmm(tables);
  const std::string run = "行长好马";
  ASSERT_EQ(hmm.segment(run), (std::vector<std::string>{"行长", "好马"}));

  const MandarinFixture fixture = voxl::testing::standardMandarinFixture();
  const MandarinG2P withHmm(dictOf(fixture), hmm, nullptr);
  const MandarinG2P without(dictOf(fixture), std::nullopt, nullptr);
  EXPECT_TRUE(withHmm.hasJiebaHmm());
  const std::vector<std::string> chars = {"我", "行", "长", "好", "马", "。"};
  const auto a = withHmm.segment(chars);
  const auto b = without.segment(chars);
  // The HMM only groups the run; each character is still read alone, so the segments, the three
  // targets and the phonemes all match.
  EXPECT_EQ(a.segments, b.segments);
  EXPECT_EQ(a.targets, b.targets);
  EXPECT_EQ(a.targets.size(), 3u);
  EXPECT_EQ(withHmm.phonemize("我行长好马"), without.phonemize("我行长好马"));
}

}  // namespace
}  // namespace VoxLattice
