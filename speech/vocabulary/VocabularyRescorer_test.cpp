/*
 * Tests VocabularyRescorer against a letter tokenizer stored in a temporary directory, with
 * synthetic token timings and flat CTC log-probabilities. The Fixture turns a list of terms into a
 * rescorer, encoding each term's text into CTC token ids unless the term has weight 0. The cases
 * cover full rescoring (replacement, spelling and punctuation kept, untouched transcripts, span
 * choice), the text helpers (normalization, similarity, capitalization, normalized forms, length
 * and stopword rules), and the adaptive context-biasing weight.
 */
#include "speech/vocabulary/VocabularyRescorer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/TempDir.h"
#include "testing/TestTokenizer.h"

namespace VoxLattice {
namespace {

// Prefix marking a token as the start of a new word. A token without it continues the previous
// word, as "Hel" followed by "lo" shows below.
const std::string kMark = "\xE2\x96\x81";

// Tokens of `words`, each word one token of 0.25 s.
std::vector<TokenTiming> timings(const std::vector<std::string>& words) {
  std::vector<TokenTiming> out;
  // Word k spans 0.25k to 0.25k + 0.25 seconds, so four words cover exactly one second.
  double t = 0.0;
  for (const auto& word : words) {
    out.push_back({kMark + word, 0, t, t + 0.25, 0.9f});
    t += 0.25;
  }
  return out;
}

// Every token equally likely in every frame of 80 ms over `seconds`.
CtcLogProbs uniform(double seconds) {
  // One row per 80 ms frame plus one. For example, 1.5 s gives 18 + 1 = 19 rows, each with the
  // same value for every token column.
  return CtcLogProbs(static_cast<size_t>(seconds / 0.08) + 1, std::vector<float>(29, -5.0f));
}

struct Fixture {
  voxl::testing::TempDir dir;
  std::shared_ptr<const CtcTokenizer> tokenizer = VoxLattice::testing::letterTokenizer(dir.path());

  VocabularyRescorer rescorer(std::vector<CustomVocabularyTerm> terms) {
    CustomVocabularyContext context;
    for (auto& term : terms) {
      // Terms that already carry either id list are passed through untouched.
      if (!term.ctcTokenIds && !term.tokenIds) {
        // Keep terms marked "no ids" (weight 0) without ids.
        if (term.weight != 0.0f) term.ctcTokenIds = tokenizer->encode(term.text());
      }
      context.terms.push_back(term);
    }
    return VocabularyRescorer(context, {}, tokenizer);
  }
};

TEST(VocabularyRescorer, replacesTheBestPlaceAndKeepsPunctuationAndSpelling) {
  Fixture f;
  // The timings give four words one second in all, which the 1.5 s of frames below covers.
  const auto rescorer = f.rescorer({CustomVocabularyTerm("Quorvalen")});
  struct Case {
    std::vector<std::string> words;
    std::string text;
  };
  const Case cases[] = {
      // "the" is a stopword; "valen" alone wins over the two-word place "core valen".
      {{"the", "core", "valen", "team"}, "the core Quorvalen team"},
      {{"the", "core", "valen."}, "the core Quorvalen."},
      {{"so", "Valen,", "said", "hi"}, "so Quorvalen, said hi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string transcript;
    // Rebuilds the transcript with single spaces so its words line up with the timings.
    for (const auto& w : c.words) transcript += (transcript.empty() ? "" : " ") + w;
    // A frame duration of 0.08 matches the 80 ms frames that `uniform` builds.
    const auto out = rescorer.ctcTokenRescore(transcript, timings(c.words), uniform(1.5), 0.08, 3.0f, 0.5, 0.5f);
    EXPECT_EQ(out.text, c.text);
    ASSERT_TRUE(out.wasModified);
    ASSERT_EQ(out.replacements.size(), 1u);
    EXPECT_EQ(out.replacements[0].replacementWord, "Quorvalen");
    // Only the start of the reason is checked, because the score that follows depends on the
    // log-probabilities.
    EXPECT_TRUE(out.replacements[0].reason.starts_with("CTC-vs-CTC: 'Quorvalen'=")) << out.replacements[0].reason;
  }
}

TEST(VocabularyRescorer, leavesTheTranscriptAloneWithoutAReplacement) {
  Fixture f;
  // The double space must survive, which shows an unchanged transcript is returned exactly as
  // given.
  const std::string transcript = "Hello  world.";
  const std::vector<TokenTiming> tokens{
      {kMark + "Hel", 0, 0.0, 0.1, 1}, {"lo", 0, 0.1, 0.2, 1}, {kMark + "world.", 0, 0.3, 0.5, 1}};
  const auto words = VocabularyRescorer::buildWordTimings(tokens);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].word, "Hello");
  EXPECT_EQ(words[0].endTime, 0.2);
  EXPECT_EQ(words[1].startTime, 0.3);

  // Terms without token ids, no frames, no words, a term shorter than minTermLength,
  // and CTC evidence that favours the transcript (cbw 0): nothing changes.
  const auto noIds = f.rescorer({CustomVocabularyTerm("Hallo", 0.0f)});
  EXPECT_EQ(noIds.ctcTokenRescore(transcript, tokens, uniform(1), 0.08, 3, 0.5, 0.5f).text, transcript);
  const auto hallo = f.rescorer({CustomVocabularyTerm("Hallo"), CustomVocabularyTerm("He")});
  // Empty log-probabilities: no frames to score.
  EXPECT_EQ(hallo.ctcTokenRescore(transcript, tokens, {}, 0.08, 3, 0.5, 0.5f).text, transcript);
  // A lone blank token gives no words.
  EXPECT_EQ(hallo.ctcTokenRescore(transcript, {{"<blank>", 0, 0, 1, 1}}, uniform(1), 0.08, 3, 0.5, 0.5f).text,
            transcript);
  auto favoursWords = uniform(1);
  for (size_t t = 0; t < favoursWords.size(); ++t) {
    // Gives the spelled letters a log-probability near 0 in every frame, so the CTC evidence
    // strongly prefers the words as transcribed.
    for (int id : {0, 8, 5, 12, 15}) favoursWords[t][static_cast<size_t>(id)] = -0.01f;  // ▁ h e l o
  }
  // A weight of 0 gives the vocabulary term no bonus against that evidence.
  const auto out = hallo.ctcTokenRescore(transcript, tokens, favoursWords, 0.08, 0.0f, 0.5, 0.5f);
  EXPECT_EQ(out.text, transcript);
  EXPECT_FALSE(out.wasModified);
}

TEST(VocabularyRescorer, otherVocabularyEntriesAndExactWordsAreLeftAlone) {
  Fixture f;
  const auto rescorer =
      f.rescorer({CustomVocabularyTerm("Quorvalen", std::nullopt, std::vector<std::string>{"corvalen"}),
                  CustomVocabularyTerm("Corvina")});
  // Each word gets its own token, in the same order as the transcript below.
  const std::vector<std::string> words{"corvina", "quorvalen", "corvalen"};
  const auto out =
      rescorer.ctcTokenRescore("corvina quorvalen corvalen", timings(words), uniform(1), 0.08, 3, 0.5, 0.5f);
  // "corvina" is another term; "quorvalen" already reads as the term; the alias is a candidate.
  EXPECT_EQ(out.text, "corvina quorvalen Quorvalen");
}

TEST(VocabularyRescorer, shorterSpansApplyFirst) {
  Fixture f;
  const auto rescorer =
      f.rescorer({CustomVocabularyTerm("New York", std::nullopt, std::vector<std::string>{"newyork"})});
  const std::vector<std::string> words{"a", "b", "c", "knew", "york"};
  // The single replacement must cover both "knew" and "york" as one span.
  const auto out = rescorer.ctcTokenRescore("a b c knew york", timings(words), uniform(1.5), 0.08, 3, 0.5, 0.5f);
  EXPECT_EQ(out.text, "a b c New York");
  ASSERT_EQ(out.replacements.size(), 1u);
  EXPECT_EQ(out.replacements[0].originalWord, "knew york");
}

TEST(VocabularyRescorer, textRules) {
  struct Normalized {
    const char* text;
    const char* normalized;
  };
  // "?!" has no kept characters and normalizes to empty. "end. " shows the trailing space being
  // trimmed.
  for (const Normalized& c : {Normalized{"Hello, World!", "hello world"}, Normalized{"Rock'n'Roll", "rock'n'roll"},
                              Normalized{"e-mail", "e-mail"}, Normalized{"R&D", "rd"}, Normalized{"?!", ""},
                              Normalized{"one  two", "one two"}, Normalized{"end. ", "end"}}) {
    EXPECT_EQ(VocabularyRescorer::normalizeForSimilarity(c.text), c.normalized) << c.text;
  }
  EXPECT_EQ(VocabularyRescorer::stringSimilarity("", ""), 1.0f);
  // After lowercasing, "flaw" to "lawn" takes two edits out of four characters.
  EXPECT_EQ(VocabularyRescorer::stringSimilarity("flaw", "LAWN"), 0.5f);

  struct Capital {
    const char* original;
    const char* term;
    const char* result;
  };
  // The cases expect a capitalized or all-caps original to capitalize an all-lowercase term, and a
  // lowercase original to leave it as is. Terms with their own capitals, or starting with a digit,
  // are kept.
  for (const Capital& c : {Capital{"Coral", "quorvalen", "Quorvalen"}, Capital{"coral", "quorvalen", "quorvalen"},
                           Capital{"CORAL", "quorvalen", "Quorvalen"}, Capital{"Coral", "iPhone", "iPhone"},
                           Capital{"Coral", "4chan", "4chan"}}) {
    EXPECT_EQ(VocabularyRescorer::preserveCapitalization(c.original, c.term), c.result) << c.original << c.term;
  }

  Fixture f;
  const auto rescorer = f.rescorer(
      {CustomVocabularyTerm("Quorvalen", std::nullopt, std::vector<std::string>{"core valen", "Quorvalen", "!!"})});
  // The alias "Quorvalen" repeats the term's own form and "!!" normalizes to empty, so only two
  // forms remain.
  const auto forms = rescorer.buildNormalizedForms(rescorer.vocabulary().terms[0]);
  ASSERT_EQ(forms.size(), 2u);
  EXPECT_EQ(forms[0], (VocabularyRescorer::NormalizedForm{"quorvalen", 1}));
  EXPECT_EQ(forms[1], (VocabularyRescorer::NormalizedForm{"core valen", 2}));
  // Terms of the same text in other capitals lend their aliases, in vocabulary order.
  const auto merged =
      f.rescorer({CustomVocabularyTerm("Coral", std::nullopt, std::vector<std::string>{"koral"}),
                  CustomVocabularyTerm("Quorvalen"),
                  CustomVocabularyTerm("coral", std::nullopt, std::vector<std::string>{"Koral", "chorale"})});
  // The third term keeps its own text first, then "koral", lent by the first term, then "chorale".
  // Its own "Koral" repeats "koral" and is dropped.
  EXPECT_EQ(merged.buildNormalizedForms(merged.vocabulary().terms[2]),
            (std::vector<VocabularyRescorer::NormalizedForm>{{"coral", 1}, {"koral", 1}, {"chorale", 1}}));
  // A term that is not in the vocabulary still draws on the index through its lowercased text
  // "coral", and its own alias comes last.
  EXPECT_EQ(merged.buildNormalizedForms(CustomVocabularyTerm("CORAL", std::nullopt, std::vector<std::string>{"x y"})),
            (std::vector<VocabularyRescorer::NormalizedForm>{{"coral", 1}, {"koral", 1}, {"chorale", 1}, {"x y", 2}}));
  EXPECT_EQ(rescorer.checkLengthRatioRules("nv", "Nvidia", 0.9f, 0.5f), 0.8f);
  EXPECT_EQ(rescorer.checkLengthRatioRules("nvida", "Nvidia", 0.9f, 0.5f), 0.5f);
  EXPECT_TRUE(rescorer.checkStopwordRules("the", 1, {"the"}, "x", 1.0f).first);
  // "of" is a stopword, so the two-word span gets the raised floor and is not vetoed.
  EXPECT_EQ(rescorer.checkStopwordRules("bank", 2, {"bank", "of"}, "x", 1.0f).second, 0.85f);
}

TEST(VocabularyRescorer, adaptiveContextBiasingWeight) {
  const VocabularyRescorer::Config config;
  EXPECT_FLOAT_EQ(config.adaptiveCbw(3.0f, 3), 3.0f);
  // Each doubling of the count from 3 adds 0.9 to a base of 3 in these expectations.
  EXPECT_FLOAT_EQ(config.adaptiveCbw(3.0f, 6), 3.9f);
  EXPECT_FLOAT_EQ(config.adaptiveCbw(3.0f, 12), 4.8f);
  // A config whose first field is false leaves the weight at its base.
  EXPECT_FLOAT_EQ((VocabularyRescorer::Config{false, 3}).adaptiveCbw(3.0f, 12), 3.0f);
}

}  // namespace
}  // namespace VoxLattice
