/*
 * Checks the spotter end to end against synthetic companion models written into temporary folders.
 * Audio built from token bursts at known frames must yield a matrix with known values and
 * detections at known frames. Table-driven cases cover which terms take part, how thresholds scale
 * with token count, that every supported head and input form gives the same matrix, the errors for
 * malformed models, stitching of long audio and the static log-softmax helper. Frames in the audio
 * tests last 0.0625 s, and the blank id is 1024 in rows of 1025 classes.
 */
#include "speech/vocabulary/CtcKeywordSpotter.h"

#include <gtest/gtest.h>

#include <cmath>

#include "speech/asr/ASRError.h"
#include "testing/CtcModelBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using voxl::testing::CtcCompanionOptions;
using voxl::testing::ctcLetterTokens;
using voxl::testing::ctcTokenAudio;
using voxl::testing::ctcWordBursts;

// log-softmax of logit 10 against 1024 zeros, and of a zero against the same row.
const float kHit = 10.0f - std::log(std::exp(10.0f) + 1024.0f);
// Every class that is not the hot one in a frame, the blank included, should read this value.
const float kMiss = -std::log(std::exp(10.0f) + 1024.0f);

// Each call writes a fresh companion folder under dir, so tests that build several spotters give
// each one its own directory.
CtcKeywordSpotter makeSpotter(const fs::path& dir, const CtcCompanionOptions& options = {}) {
  const fs::path folder = voxl::testing::writeCtcCompanionFolder(dir / "ctc", options);
  return CtcKeywordSpotter(CtcModels::loadDirect(folder, CtcModelVariant::ctc110m),
                           ContextBiasingConstants::defaultBlankId);
}

// The minimum length defaults to 3 graphemes, which every term used here meets.
CustomVocabularyContext vocabularyOf(std::vector<CustomVocabularyTerm> terms, std::int64_t minTermLength = 3) {
  CustomVocabularyContext context;
  context.terms = std::move(terms);
  context.minTermLength = minTermLength;
  return context;
}

// Puts the letter tokens in the CTC id slot, so spotTerms prefers them over any plain token ids.
CustomVocabularyTerm letterTerm(const std::string& text) {
  return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt, ctcLetterTokens(text));
}

TEST(CtcKeywordSpotter, spotsATermWhereTheAudioSaysIt) {
  voxl::testing::TempDir dir;
  const auto spotter = makeSpotter(dir.path());
  EXPECT_EQ(spotter.blankId(), 1024);
  // One second: 16 frames of 0.0625 s, "valen" (6 tokens) on frames 3 to 8.
  const auto audio = ctcTokenAudio(ctcWordBursts("valen", 3), 16);
  // With the default threshold (-15) any placement of "quorum" would pass; -3 asks for the real thing.
  const auto result =
      spotter.spotKeywordsWithLogProbs(audio, vocabularyOf({letterTerm("valen"), letterTerm("quorum")}), -3.0f);

  // Of the 240 model frames, 16000 samples keep ceil(16000 / 1000) = 16.
  ASSERT_EQ(result.totalFrames, 16);  // the padding's frames are trimmed
  ASSERT_EQ(result.logProbs.size(), 16u);
  EXPECT_DOUBLE_EQ(result.frameDuration, 0.0625);
  ASSERT_EQ(result.logProbs[3].size(), 1025u);
  EXPECT_NEAR(result.logProbs[3][0], kHit, 1e-4);      // the word mark
  EXPECT_NEAR(result.logProbs[4][22], kHit, 1e-4);     // "v"
  EXPECT_NEAR(result.logProbs[4][1024], kMiss, 1e-4);  // not the blank
  EXPECT_NEAR(result.logProbs[0][1024], kHit, 1e-4);   // silence is the blank

  ASSERT_EQ(result.detections.size(), 1u);  // "quorum" is not in the audio
  const auto& d = result.detections[0];
  EXPECT_EQ(d.term.text(), "valen");
  // Every token of the term sits on a frame whose hot value is kHit, so the mean per token is also
  // kHit.
  EXPECT_NEAR(d.score, kHit, 1e-4);
  EXPECT_EQ(d.totalFrames, 16);
  // The six tokens occupy frames 3 to 8, and a detection's start frame is the one holding the last
  // token, so 8; 8 * 0.0625 = 0.5 s.
  EXPECT_EQ(d.startFrame, 8);
  EXPECT_EQ(d.endFrame, 9);
  EXPECT_DOUBLE_EQ(d.startTime, 0.5);
  EXPECT_DOUBLE_EQ(d.endTime, 0.5625);
}

TEST(CtcKeywordSpotter, whichTermsTakePart) {
  voxl::testing::TempDir dir;
  const auto spotter = makeSpotter(dir.path());
  const auto audio = ctcTokenAudio(ctcWordBursts("valen", 2), 12);
  const auto wrong = ctcLetterTokens("zzzzz");
  struct Case {
    const char* name;
    CustomVocabularyTerm term;
    std::int64_t minTermLength;
    bool detected;
  };
  // The word mark falls on frame 2 and the letters on frames 3 to 7, so each detection starts at
  // frame 7. At a minimum score of -3 the all-z ids do not match, so a term carrying them in the
  // CTC slot finds nothing even when its plain ids are right.
  const Case cases[] = {
      {"ctc ids", letterTerm("valen"), 3, true},
      {"plain token ids", CustomVocabularyTerm("valen", std::nullopt, std::nullopt, ctcLetterTokens("valen")), 3, true},
      {"ctc ids win over token ids",
       CustomVocabularyTerm("valen", std::nullopt, std::nullopt, wrong, ctcLetterTokens("valen")), 3, true},
      {"token ids unused when ctc ids exist",
       CustomVocabularyTerm("valen", std::nullopt, std::nullopt, ctcLetterTokens("valen"), wrong), 3, false},
      {"no ids", CustomVocabularyTerm("valen"), 3, false},
      {"empty ctc ids",
       CustomVocabularyTerm("valen", std::nullopt, std::nullopt, ctcLetterTokens("valen"), std::vector<std::int64_t>{}),
       3, false},
      {"shorter than the minimum length", letterTerm("valen"), 6, false},
      {"exactly the minimum length", letterTerm("valen"), 5, true},
      {"length counts characters, not bytes",
       CustomVocabularyTerm("v\xC3\xA1l", std::nullopt, std::nullopt, std::nullopt, ctcLetterTokens("valen")), 4,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs the models again over the same 12 frames with a single term.
    const auto result = spotter.spotKeywordsWithLogProbs(audio, vocabularyOf({c.term}, c.minTermLength), -3.0f);
    EXPECT_EQ(result.detections.size(), c.detected ? 1u : 0u);
    if (c.detected && !result.detections.empty()) {
      EXPECT_EQ(result.detections[0].startFrame, 7);
    }
  }
}

TEST(CtcKeywordSpotter, thresholdsRelaxWithTokenCount) {
  voxl::testing::TempDir dir;
  const auto spotter = makeSpotter(dir.path());
  // A uniform matrix gives every placement the same mean score, the fill value, so each case tests
  // only the threshold comparison.
  const auto matrix = [](float value) { return CtcLogProbs(10, std::vector<float>(30, value)); };
  const auto threeTokens =
      CustomVocabularyTerm("abc", std::nullopt, std::nullopt, std::nullopt, std::vector<std::int64_t>{1, 2, 3});
  const auto fiveTokens =
      CustomVocabularyTerm("abcde", std::nullopt, std::nullopt, std::nullopt, std::vector<std::int64_t>{1, 2, 3, 4, 5});
  const auto vocabulary = vocabularyOf({threeTokens, fiveTokens});
  struct Case {
    float value;
    std::optional<float> minScore;
    std::vector<std::string> found;
  };
  // At minScore -10 the 3-token term keeps -10 and the 5-token term drops to -12. So fills of -11
  // and -12 find only the longer term, and -12.5 finds neither.
  const Case cases[] = {
      {-11.0f, -10.0f, {"abcde"}},                                            // thresholds -10 and -12
      {-12.0f, -10.0f, {"abcde"}},                                            // the threshold itself is reached
      {-12.5f, -10.0f, {}},        {-14.9f, std::nullopt, {"abc", "abcde"}},  // -15 for every term
      {-15.1f, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto result = spotter.spotKeywordsFromLogProbs(matrix(c.value), 0.08, vocabulary, c.minScore);
    std::vector<std::string> found;
    for (const auto& d : result.detections) found.push_back(d.term.text());
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(result.totalFrames, 10);
    EXPECT_DOUBLE_EQ(result.frameDuration, 0.08);
  }
  // An empty matrix reports frameDuration 0, not the 0.08 passed in.
  const auto empty = spotter.spotKeywordsFromLogProbs({}, 0.08, vocabulary);
  EXPECT_TRUE(empty.detections.empty());
  EXPECT_EQ(empty.frameDuration, 0.0);
  EXPECT_EQ(empty.totalFrames, 0);
}

TEST(CtcKeywordSpotter, everyOutputFormGivesTheSameMatrix) {
  voxl::testing::TempDir dir;
  const auto audio = ctcTokenAudio(ctcWordBursts("quorvalen", 5), 30);
  const auto vocabulary = vocabularyOf({letterTerm("quorvalen")});
  // The default companion options give the reference matrix that the other forms are compared
  // against.
  const auto reference = makeSpotter(dir.path() / "raw").spotKeywordsWithLogProbs(audio, vocabulary);
  ASSERT_EQ(reference.totalFrames, 30);
  ASSERT_EQ(reference.detections.size(), 1u);

  struct Case {
    const char* name;
    CtcCompanionOptions options;
  };
  const Case cases[] = {
      {"softmax output", {.head = CtcCompanionOptions::Head::softmax}},
      {"four-dimensional output", {.outputRank = 4}},
      {"softmax, four-dimensional", {.head = CtcCompanionOptions::Head::softmax, .outputRank = 4}},
      {"two-dimensional audio input", {.audioRank2 = true}},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result =
        makeSpotter(dir.path() / std::to_string(index++), c.options).spotKeywordsWithLogProbs(audio, vocabulary);
    ASSERT_EQ(result.logProbs.size(), reference.logProbs.size());
    // Log-softmax of the softmax output: the same order of values, a flatter row.
    const bool flatter = c.options.head == CtcCompanionOptions::Head::softmax;
    for (size_t t = 0; t < result.logProbs.size(); ++t) {
      const auto& row = result.logProbs[t];
      const auto& expected = reference.logProbs[t];
      ASSERT_EQ(row.size(), expected.size());
      // The best class is compared in every frame for every form; the element-wise check samples
      // every 97th class and skips the softmax heads.
      const auto best = std::max_element(row.begin(), row.end()) - row.begin();
      EXPECT_EQ(best, std::max_element(expected.begin(), expected.end()) - expected.begin()) << t;
      if (!flatter) {
        for (size_t v = 0; v < row.size(); v += 97) EXPECT_NEAR(row[v], expected[v], 1e-5) << t << "," << v;
      }
    }
    ASSERT_EQ(result.detections.size(), 1u);
    EXPECT_EQ(result.detections[0].startFrame, reference.detections[0].startFrame);
  }
}

TEST(CtcKeywordSpotter, malformedModelsFailWithTheirMessage) {
  voxl::testing::TempDir dir;
  const auto audio = ctcTokenAudio(ctcWordBursts("valen", 2), 12);
  struct Case {
    CtcCompanionOptions options;
    const char* message;
  };
  // A rank-2 head output is rejected while its shape is read; a head under neither accepted name
  // is rejected after the encoder runs. The expected text includes ASRError's own prefix.
  const Case cases[] = {
      {{.outputRank = 2}, "ASR processing failed: Unexpected CTC output rank: [1, 240]"},
      {{.head = CtcCompanionOptions::Head::none},
       "ASR processing failed: Missing CTC head output from encoder model (expected ctc_head_raw_output or "
       "ctc_head_output)"},
  };
  int index = 0;
  for (const Case& c : cases) {
    const auto spotter = makeSpotter(dir.path() / std::to_string(index++), c.options);
    try {
      spotter.spotKeywordsWithLogProbs(audio, vocabularyOf({letterTerm("valen")}));
      ADD_FAILURE() << "no error: " << c.message;
    } catch (const ASRError& error) {
      EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  // Empty audio never reaches the models.
  const auto empty = makeSpotter(dir.path() / "bad", {.outputRank = 2}).spotKeywordsWithLogProbs({}, vocabularyOf({}));
  EXPECT_TRUE(empty.logProbs.empty());
  EXPECT_EQ(empty.totalFrames, 0);
  EXPECT_EQ(empty.frameDuration, 0.0);
}

TEST(CtcKeywordSpotter, longAudioRunsInPassesWithAveragedOverlaps) {
  voxl::testing::TempDir dir;
  const auto spotter = makeSpotter(dir.path());
  const auto vocabulary = vocabularyOf({letterTerm("valen"), letterTerm("quorum")});

  // Exactly 15 s: one pass of 240 frames. One sample more: a second pass adds one frame
  // (33 frames, 32 of them overlapping).
  EXPECT_EQ(spotter.spotKeywordsWithLogProbs(ctcTokenAudio({}, 240), vocabulary).totalFrames, 240);
  // 240001 samples give a second window of 32001 samples, trimmed to ceil(32001 / 1000) = 33
  // frames: 32 are averaged into the first pass and one is appended.
  std::vector<float> justOver = ctcTokenAudio({}, 240);
  justOver.push_back(0.0f);
  EXPECT_EQ(spotter.spotKeywordsWithLogProbs(justOver, vocabulary).totalFrames, 241);

  // 20 s: passes [0, 15 s) and [13 s, 20 s). "valen" inside the overlap (frames 212-217),
  // "quorum" only in the second pass (frames 290-296).
  auto bursts = ctcWordBursts("valen", 212);
  const auto second = ctcWordBursts("quorum", 290);
  bursts.insert(bursts.end(), second.begin(), second.end());
  // 320000 samples: the first pass gives 240 frames and the second 112. Frames 208 to 239 are
  // averaged, which leaves 320 in total.
  const auto result = spotter.spotKeywordsWithLogProbs(ctcTokenAudio(bursts, 320), vocabulary);
  EXPECT_EQ(result.totalFrames, 320);
  EXPECT_DOUBLE_EQ(result.frameDuration, 0.0625);
  ASSERT_EQ(result.detections.size(), 2u);
  EXPECT_EQ(result.detections[0].startFrame, 217);
  EXPECT_EQ(result.detections[1].startFrame, 296);
  EXPECT_DOUBLE_EQ(result.detections[1].startTime, 296 * 0.0625);
  // Frame 214 lies in the averaged span, and equal values from both passes keep kHit.
  EXPECT_NEAR(result.logProbs[214][1], kHit, 1e-4);     // "a" of valen: both passes agree
  EXPECT_NEAR(result.logProbs[293][15], kHit, 1e-4);    // "o" of quorum
  // Frame 319 comes from the second pass alone.
  EXPECT_NEAR(result.logProbs[319][1024], kHit, 1e-4);  // trailing silence
}

TEST(CtcKeywordSpotter, applyLogSoftmaxRows) {
  const float ln2 = std::log(2.0f);
  struct Case {
    const char* name;
    CtcLogProbs input;
    std::int64_t blankId;
    float temperature, bias;
    CtcLogProbs expected;
  };
  // In the temperature case, {2, 0} / 2 = {1, 0} before normalization, and blank id 5 lies outside
  // the row. In the empty-row case only the second row is biased.
  const Case cases[] = {
      {"plain", {{0, 0}, {1, 1}}, 1, 1.0f, 0.0f, {{-ln2, -ln2}, {-ln2, -ln2}}},
      {"temperature divides first",
       {{2, 0}},
       5,
       2.0f,
       0.0f,
       {{1 - std::log(std::exp(1.0f) + 1), -std::log(std::exp(1.0f) + 1)}}},
      {"bias lowers the blank", {{0, 0}}, 0, 1.0f, 0.5f, {{-ln2 - 0.5f, -ln2}}},
      {"blank outside the row", {{0, 0}}, 2, 1.0f, 0.5f, {{-ln2, -ln2}}},
      {"empty row stays empty", {{}, {0, 0}}, 0, 1.0f, 0.5f, {{}, {-ln2 - 0.5f, -ln2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called statically, so no models are needed.
    const auto out = CtcKeywordSpotter::applyLogSoftmax(c.input, c.blankId, c.temperature, c.bias);
    ASSERT_EQ(out.size(), c.expected.size());
    for (size_t r = 0; r < out.size(); ++r) {
      ASSERT_EQ(out[r].size(), c.expected[r].size());
      for (size_t v = 0; v < out[r].size(); ++v) EXPECT_NEAR(out[r][v], c.expected[r][v], 1e-6);
    }
  }
}

}  // namespace
}  // namespace VoxLattice
