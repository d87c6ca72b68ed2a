/*
 * Drives the phonemizer with a small lexicon and an on-disk G2P model that spells words letter by
 * letter. It checks lexicon order, shorthand expansion, the model fallback, blank input and the id
 * encoding. It then uses two models that give nothing: one returns no phonemes, and one cannot
 * load, whose warning is captured from standard error. The last test checks the static helpers on
 * their own.
 */
#include "speech/tts/voices/styletts2/StyleTTS2Phonemizer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "speech/tts/voices/styletts2/StyleTTS2Error.h"
#include "testing/G2PModelBuilder.h"
#include "testing/OutputCapture.h"
#include "testing/ScopedEnvironment.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using Lexicon = StyleTTS2Phonemizer::Lexicon;

// A grapheme-to-phoneme model that spells a lower-case word letter by letter.
class SpellingG2P {
 public:
  SpellingG2P() {
    std::map<std::string, int> graphemes;
    std::map<int, std::string> phonemes;
    for (char c = 'a'; c <= 'z'; ++c) {
      // Letter ids run from 5 for "a" to 30 for "z", and each maps back to the same letter.
      graphemes[std::string(1, c)] = c - 'a' + 5;
      phonemes[c - 'a' + 5] = std::string(1, c);
    }
    // Overrides the reverse map of "a", so the model spells "cab" as c, A, b and the expansion
    // step becomes visible.
    phonemes[5] = "A";  // "a" comes back as the shorthand capital
    voxl::testing::writeEnglishG2PFiles(dir_.path(), graphemes, phonemes);
  }
  const std::filesystem::path& folder() const { return dir_.path(); }

 private:
  voxl::testing::TempDir dir_;
};

class StyleTTS2PhonemizerTest : public ::testing::Test {
 protected:
  voxl::testing::ScopedEnvironment env_{{"CI", std::nullopt}};
  // Declared before g2p_ because members are built in declaration order and g2p_ reads
  // files_.folder(). The lexicons likewise precede phonemizer_, which copies them.
  SpellingG2P files_;
  G2PModel g2p_{files_.folder()};
  Lexicon lower_ = {{"hello", {"h", "\u0259", "l", "\u02C8", "O"}},
                    {"world", {"w", "\u02C8", "\u025C", "\u0279", "l", "d"}},
                    {"nasa", {"x"}},
                    {"well-known", {"x"}},
                    {"wellknown", {"w", "\u025B", "l", "n", "O", "n"}},
                    {"empty", {}}};
  Lexicon caseSensitive_ = {{"NASA", {"n", "\u02C8", "\u00E6", "s", "\u0259"}}};
  StyleTTS2Phonemizer phonemizer_{lower_, caseSensitive_, g2p_};
};

TEST_F(StyleTTS2PhonemizerTest, resolvesWordsThroughTheLexiconThenTheModel) {
  struct Case {
    const char* text;
    const char* phonemes;
  };
  // Example: "Hello" misses the case-sensitive map, keys as "hello", joins to "həlˈO" and expands
  // to "həlˈoʊ". The doubled "!" makes two tokens, hence "! !".
  const Case cases[] = {
      {"Hello, world!!", "h\u0259l\u02C8o\u028A , w\u02C8\u025C\u0279ld ! !"},  // capital found by its key
      {"NASA nasa", "n\u02C8\u00E6s\u0259 x"},                                  // case-sensitive first
      {"well-known", "w\u025Blno\u028An"},                                      // looked up without hyphens
      {"empty", "empty"},                                                       // emptied entry: the model
      {"cab", "ce\u026Ab"},                                                     // model result expanded
      {"  \n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(phonemizer_.phonemize(c.text), c.phonemes);
  }
  // Blank text phonemizes to "", so encode returns the pad id alone.
  EXPECT_EQ(phonemizer_.encode(" \t "), std::vector<std::int32_t>{0});
  EXPECT_EQ(phonemizer_.encode("cab"), (std::vector<std::int32_t>{0, 45, 47, 102, 44}));
}

TEST_F(StyleTTS2PhonemizerTest, unresolvedWordsPassTheirLettersWithALogLine) {
  // A model that answers the end id at once gives no phonemes.
  voxl::testing::TempDir silent;
  voxl::testing::writeEnglishG2PFiles(silent.path(), {{"q", 5}}, {{5, "q"}});
  voxl::testing::writeScriptedEnglishG2PDecoder(silent.path(), {2});
  G2PModel nothing(silent.path());
  const StyleTTS2Phonemizer quiet(lower_, caseSensitive_, nothing);
  // "qq" misses the lexicon and the model answers nothing, so its letters pass on with a notice
  // while "hello" still resolves.
  EXPECT_EQ(quiet.phonemize("qq hello"), "qq h\u0259l\u02C8o\u028A");

  // A model that cannot load: a warning per word, the letters passed on.
  voxl::testing::TempDir missing;
  G2PModel broken(missing.path() / "absent");
  // Empty lexicons send every word to the model and suppress the statistics log line.
  const StyleTTS2Phonemizer failing({}, {}, broken);
  std::string output;
  {
    // Standard error is captured only inside this block, so the text is read before the capture
    // ends.
    voxl::testing::OutputCapture capture(STDERR_FILENO);
    // "." is all punctuation and never reaches the model, so only "zork" produces a warning.
    EXPECT_EQ(failing.phonemize("zork ."), "zork .");
    output = capture.text();
  }
  EXPECT_NE(output.find("[WARN] [VoxLattice.StyleTTS2Phonemizer] G2P failed for 'zork': Failed to load G2P "),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("; passing graphemes"), std::string::npos);
}

TEST(StyleTTS2PhonemizerStatic, splitsNormalisesAndExpands) {
  // The no-break space splits like a blank, and the curly quotes become tokens of their own.
  EXPECT_EQ(StyleTTS2Phonemizer::splitWords("don't stop-now,ok?\u00A0\u201Cx\u201D"),
            (std::vector<std::string>{"don't", "stop-now", ",", "ok", "?", "\u201C", "x", "\u201D"}));
  EXPECT_EQ(StyleTTS2Phonemizer::splitWords("a2b  \n c"), (std::vector<std::string>{"a2b", "c"}));
  EXPECT_EQ(StyleTTS2Phonemizer::normalizeKey("Don't-Stop!"), "don'tstop");
  // The combining acute is a mark and stays. The superscript two is not a decimal digit, so it is
  // dropped, as is the blank.
  EXPECT_EQ(StyleTTS2Phonemizer::normalizeKey("Cafe\u0301 X2\u00B2"), "cafe\u0301x2");
  // Only hyphens: the key is empty, which lookupLexicon treats as no match.
  EXPECT_EQ(StyleTTS2Phonemizer::normalizeKey("--"), "");
  EXPECT_EQ(StyleTTS2Phonemizer::expandMisakiShorthand("AOIYWx\u0259"),
            "e\u026Ao\u028Aa\u026A\u0254\u026Aa\u028Ax\u0259");
}

}  // namespace
}  // namespace VoxLattice
