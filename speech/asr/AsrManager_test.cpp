// The recogniser's own operations: model installation, preprocessor inputs, token text,
// confidences, token timings and the duplicate-token removal with its matchers.
#include "speech/asr/AsrManager.h"

#include <gtest/gtest.h>

#include <cmath>

#include "speech/asr/ASRError.h"
#include "speech/asr/SequenceMatcher.h"
#include "testing/ParakeetModelBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using voxl::testing::ParakeetVersion;

// Tests AsrManager's operations one at a time on small model sets. loadSmallModels writes a
// repository for a builder version and loads it as the matching model version, v3 by default.
// Covered are installing, cleaning up and reloading models, the pooled preprocessor input,
// token-to-text conversion and frame alignment. Also covered are the confidence bounds, token
// timings, and removing the tokens a sequence repeats from the previous one, with
// SequenceMatcher's two searches underneath.
AsrModels loadSmallModels(const std::filesystem::path& root, ParakeetVersion version = ParakeetVersion::v3) {
  const auto folder = voxl::testing::writeParakeetRepository(root, {.version = version});
  // Any builder version not named here maps to v3.
  const AsrModelVersion v = version == ParakeetVersion::v2           ? AsrModelVersion::v2
                            : version == ParakeetVersion::tdtCtc110m ? AsrModelVersion::tdtCtc110m
                            : version == ParakeetVersion::tdtJa      ? AsrModelVersion::tdtJa
                                                                     : AsrModelVersion::v3;
  return AsrModels::load(folder, std::nullopt, v);
}

TEST(AsrManager, modelsInstallCleanUpAndReload) {
  voxl::testing::TempDir dir;
  AsrManager manager;
  EXPECT_FALSE(manager.isAvailable());
  // Without models the layer count falls back to two and no worker clone is made.
  EXPECT_EQ(manager.decoderLayerCount(), 2);
  EXPECT_EQ(manager.makeWorkerClone(), nullptr);

  manager.loadModels(loadSmallModels(dir.path() / "a", ParakeetVersion::tdtCtc110m));
  EXPECT_TRUE(manager.isAvailable());  // no encoder needed: fused into the preprocessor
  // tdtCtc110m's decoder has a single layer.
  EXPECT_EQ(manager.decoderLayerCount(), 1);
  EXPECT_EQ(manager.vocabulary()->size(), 1024u);

  manager.cleanup();
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_EQ(manager.vocabulary()->size(), 1024u);  // kept until another set comes

  manager.loadModels(loadSmallModels(dir.path() / "b", ParakeetVersion::v3));
  EXPECT_TRUE(manager.isAvailable());
  // Loading v3 replaces the kept 1024-entry vocabulary with its 8192 entries.
  EXPECT_EQ(manager.vocabulary()->size(), 8192u);
  const auto clone = manager.makeWorkerClone();
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->decoderModel(), manager.decoderModel());  // shared, not copied
  // The clone carries the same configuration.
  EXPECT_EQ(clone->config(), manager.config());
}

TEST(AsrManager, preparePreprocessorInputFillsPooledSignalAndLength) {
  AsrManager manager;
  std::vector<float> samples(240000, 0.25f);
  // Once with a valid length of 5120 samples and once without.
  for (const std::optional<int> valid : {std::optional<int>(5120), std::optional<int>()}) {
    const auto input = manager.preparePreprocessorInput(samples, valid);
    const auto signal = input.multiArray("audio_signal");
    EXPECT_EQ(signal.shape(), (std::vector<std::int64_t>{1, 240000}));
    // The last of the 240000 samples arrives intact.
    EXPECT_EQ(signal.value(239999), 0.25);
    // Without a valid length, all 240000 samples count.
    EXPECT_EQ(input.multiArray("audio_length").value(0), valid.value_or(240000));
  }
}

TEST(AsrManager, convertTokensToTextSkipsUnknownIdsAndTrims) {
  voxl::testing::TempDir dir;
  AsrModels models = loadSmallModels(dir.path());
  // Ids 3 to 6 cover an empty text, a lone word mark, a newline, and text between an ideographic
  // space and a tab.
  models.vocabulary = {{1, "\u2581hello"}, {2, "\u2581world"}, {3, ""}, {4, "\u2581"}, {5, "\n"}, {6, "\u3000x\t"}};
  const AsrManager manager(ASRConfig::defaultConfig(), models);
  struct Case {
    std::vector<int> ids;
    std::string text;
  };
  // Id 99 is skipped and the empty id 3 adds nothing; word marks become spaces, and the ends lose
  // spaces, tabs and U+3000 while the newline in "hello\n" is kept.
  const Case cases[] = {
      {{}, ""}, {{1, 99, 3, 2}, "hello world"}, {{4, 4}, ""}, {{1, 5, 4}, "hello\n"}, {{6, 4}, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(manager.convertTokensToText(c.ids), c.text);
  }
}

TEST(AsrManager, frameAlignedAudioPadsToWholeFramesWithinOneWindow) {
  struct Case {
    std::size_t count;
    bool allow;
    int length;
  };
  // 1281 samples round up to two frames (2560); 239361 stays because 188 frames would be 240640,
  // over the 240000 window; with alignment off 1281 stays; 4800 become 5120; 0 stays 0.
  const Case cases[] = {{1281, true, 2560},  {2560, true, 2560}, {239361, true, 239361},
                        {1281, false, 1281}, {4800, true, 5120}, {0, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    const auto aligned = AsrManager::frameAlignedAudio(std::vector<float>(c.count, 1.0f), c.allow);
    EXPECT_EQ(aligned.frameAlignedLength, c.length);
    ASSERT_EQ(aligned.samples.size(), static_cast<std::size_t>(c.length));
    // Added samples are zeros.
    if (c.length > static_cast<int>(c.count)) {
      EXPECT_EQ(aligned.samples.back(), 0.0f);
    }
  }
}

TEST(AsrManager, calculateConfidenceBoundsTheMean) {
  const AsrManager manager;
  // No tokens and blank text give the 0.1 floor.
  EXPECT_FLOAT_EQ(manager.calculateConfidence(0, true, {}), 0.1f);
  const float three[] = {0.9f, 0.8f, 0.7f};
  // Three confidences average to 0.8.
  EXPECT_NEAR(manager.calculateConfidence(3, false, three), 0.8f, 1e-6);
  const float low[] = {0.05f, 0.05f};
  // A mean of 0.05 is raised to the 0.1 floor.
  EXPECT_FLOAT_EQ(manager.calculateConfidence(2, false, low), 0.1f);
  const float nan[] = {std::nanf("")};
  // A NaN confidence yields 1.0.
  EXPECT_FLOAT_EQ(manager.calculateConfidence(1, false, nan), 1.0f);
  // Three tokens with two confidences, or with none, give 0.5.
  EXPECT_FLOAT_EQ(manager.calculateConfidence(3, false, low), 0.5f);  // misaligned
  EXPECT_FLOAT_EQ(manager.calculateConfidence(3, false, {}), 0.5f);
}

TEST(AsrManager, createTokenTimingsSortsAndSpansTokens) {
  voxl::testing::TempDir dir;
  const AsrManager manager(ASRConfig::defaultConfig(), loadSmallModels(dir.path()));
  const int ids[] = {12, 7};
  const int frames[] = {10, 12};
  const float confidences[] = {0.9f, 0.8f};

  // Frame 10 starts at 0.8 s; without durations the first token ends where the next starts, 0.96
  // s, and the last ends one frame later, 1.04 s.
  auto timings = manager.createTokenTimings(ids, frames, confidences, {});
  ASSERT_EQ(timings.size(), 2u);
  EXPECT_EQ(timings[0].token, " bc");  // the word mark becomes a space
  EXPECT_NEAR(timings[0].startTime, 0.8, 1e-9);
  EXPECT_NEAR(timings[0].endTime, 0.96, 1e-9);
  EXPECT_NEAR(timings[1].startTime, 0.96, 1e-9);
  EXPECT_NEAR(timings[1].endTime, 1.04, 1e-9);

  // A zero duration still ends at the next token's start; three frames give 0.96 + 0.24 = 1.2 s.
  const int durations[] = {0, 3};
  timings = manager.createTokenTimings(ids, frames, confidences, durations);
  EXPECT_NEAR(timings[0].endTime, 0.96, 1e-9);
  EXPECT_NEAR(timings[1].endTime, 1.2, 1e-9);

  const int unordered[] = {12, 5};
  const int missing[] = {9000, 7};
  // Frames 12 and 5 are out of order, and id 9000 is not in the vocabulary.
  timings = manager.createTokenTimings(missing, unordered, confidences, {});
  ASSERT_EQ(timings.size(), 2u);
  EXPECT_EQ(timings[0].tokenId, 7);  // sorted by frame
  EXPECT_EQ(timings[1].token, "token_9000");
  // Confidences travel with their tokens through the sort: 0.9 belonged to id 9000.
  EXPECT_EQ(timings[1].confidence, 0.9f);

  // One frame for two ids gives no timings at all.
  EXPECT_TRUE(manager.createTokenTimings(ids, std::span<const int>(frames, 1), confidences, {}).empty());
}

TEST(AsrManager, removeDuplicateTokenSequence) {
  const AsrManager manager;
  struct Case {
    std::vector<int> previous, current;
    int maxOverlap;
    std::vector<int> deduped;
    int removed;
  };
  // The suffix [7, 8] of previous starts current, so two tokens go. The 7883 case removes a single
  // shared token, unlike the [2] case. The bounded case finds [3, 4] at index 1 of current and
  // removes through it, three tokens, leaving [6]. An empty previous removes nothing.
  const Case cases[] = {
      {{5, 6, 7, 8}, {7, 8, 9}, 4, {9}, 2},
      {{1, 7883}, {7883, 2, 3}, 4, {2, 3}, 1},
      {{1, 2, 3, 4, 5}, {9, 3, 4, 6}, 4, {6}, 3},  // bounded search: run [3, 4] at 1
      {{1, 2}, {2, 3}, 4, {2, 3}, 0},              // a single shared token is no overlap
      {{}, {1, 2}, 4, {1, 2}, 0},
  };
  for (const Case& c : cases) {
    const auto [deduped, removed] = manager.removeDuplicateTokenSequence(c.previous, c.current, c.maxOverlap);
    EXPECT_EQ(deduped, c.deduped);
    EXPECT_EQ(removed, c.removed);
  }
}

TEST(SequenceMatcher, suffixPrefixAndBoundedMatches) {
  const auto eq = [](int a, int b) { return a == b; };
  // A single shared token is not a match.
  EXPECT_EQ(SequenceMatcher::findSuffixPrefixMatch(std::vector<int>{1, 2}, std::vector<int>{2, 3}, 5, eq),
            std::nullopt);
  // The run [7, 8] sits at index 2 of previous and 0 of current, length 2.
  EXPECT_EQ(SequenceMatcher::findSuffixPrefixMatch(std::vector<int>{5, 6, 7, 8}, std::vector<int>{7, 8, 9}, 5, eq),
            (SequenceMatch{2, 0, 2}));
  // With 1 in place of 5, the two-token overlap is no longer found.
  EXPECT_EQ(SequenceMatcher::findSuffixPrefixMatch(std::vector<int>{5, 6, 7, 8}, std::vector<int>{7, 8, 9}, 1, eq),
            std::nullopt);
  const std::vector<int> previous = {1, 2, 3, 4, 5};
  const std::vector<int> current = {9, 3, 4, 6};
  // [3, 4] is found at index 2 of previous and 1 of current; with 1 instead of 20 as the last
  // argument it is not.
  EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(previous, current, 5, 20, eq), (SequenceMatch{2, 1, 2}));
  EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(previous, current, 5, 1, eq), std::nullopt);
}

}  // namespace
}  // namespace VoxLattice
