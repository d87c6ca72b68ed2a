/*
 * Checks the diarization configuration and its errors. It covers the community preset and its
 * derived sample counts, the order and exact text of validate()'s errors, the truncation and
 * flooring of sample counts, the flat constructor and accessors, and how withSpeakers() swaps the
 * two speaker-count forms. It also checks the message of each error factory. Every validation case
 * starts from a fresh default configuration and changes only what its lambda sets. It then expects
 * either no throw, marked by an empty message, or the exact kind and what() text.
 */
#include "speech/diarization-offline/OfflineDiarizerConfig.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "speech/diarization-offline/OfflineDiarizationError.h"

namespace VoxLattice {
namespace {

using Kind = OfflineDiarizationError::Kind;
// A value for which every comparison is false, used to prove that the negated rules in validate()
// refuse it.
constexpr double kConfigNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The defaults give 10 s x 16000 Hz = 160000 samples per window, and 0.2 of that, 32000, per step.
TEST(OfflineDiarizerConfig, communityPresetIsValidWithItsWindowGeometry) {
  const OfflineDiarizerConfig config = OfflineDiarizerConfig::defaultConfig();
  EXPECT_NO_THROW(config.validate());
  EXPECT_EQ(config.samplesPerWindow(), 160000);
  EXPECT_EQ(config.samplesPerStep(), 32000);
  EXPECT_EQ(config.clustering.threshold, 0.6);
  EXPECT_FALSE(config.export_.embeddingsPath.has_value());
  EXPECT_EQ(config.embedding.skipStrategy, EmbeddingSkipStrategy::none());
}

TEST(OfflineDiarizerConfig, validationReportsTheFirstBrokenRule) {
  struct Case {
    const char* name;
    std::function<void(OfflineDiarizerConfig&)> change;
    Kind kind;
    const char* message;  // what() of the error; empty when validation passes
  };
  // Passing cases sit at the edges of each range: sqrt(2) for the threshold, 1 for the step ratio,
  // 32 for the batch size and an offset equal to the onset.
  const Case cases[] = {
      {"threshold sqrt(2)", [](auto& c) { c.clustering.threshold = 1.4142135623730951; }, Kind::invalidConfiguration,
       ""},
      {"threshold 1.2", [](auto& c) { c.clustering.threshold = 1.2; }, Kind::invalidConfiguration, ""},
      {"threshold 0", [](auto& c) { c.clustering.threshold = 0.0; }, Kind::invalidConfiguration,
       "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 0.0"},
      {"threshold nan", [](auto& c) { c.clustering.threshold = kConfigNan; }, Kind::invalidConfiguration,
       "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got nan"},
      {"Fb 0", [](auto& c) { c.clustering.warmStartFb = 0.0; }, Kind::invalidConfiguration,
       "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.07, Fb=0.0)"},
      {"window -1", [](auto& c) { c.segmentation.windowDurationSeconds = -1.0; }, Kind::invalidConfiguration,
       "Invalid configuration: segmentation.windowDurationSeconds must be positive, got -1.0"},
      {"sample rate 0", [](auto& c) { c.segmentation.sampleRate = 0; }, Kind::invalidConfiguration,
       "Invalid configuration: sampleRate must be positive"},
      {"step 1", [](auto& c) { c.segmentation.stepRatio = 1.0; }, Kind::invalidConfiguration, ""},
      {"step 0", [](auto& c) { c.segmentation.stepRatio = 0.0; }, Kind::invalidConfiguration,
       "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 0.0"},
      {"step 1.5", [](auto& c) { c.segmentation.stepRatio = 1.5; }, Kind::invalidConfiguration,
       "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 1.5"},
      {"step -0.1", [](auto& c) { c.segmentation.stepRatio = -0.1; }, Kind::invalidConfiguration,
       "Invalid configuration: segmentation.stepRatio must be within (0, 1], got -0.1"},
      {"batch 0", [](auto& c) { c.embedding.batchSize = 0; }, Kind::invalidBatchSize,
       "Invalid batch size: embeddingBatchSize must be > 0"},
      {"batch 32", [](auto& c) { c.embedding.batchSize = 32; }, Kind::invalidBatchSize, ""},
      {"batch 33", [](auto& c) { c.embedding.batchSize = 33; }, Kind::invalidBatchSize,
       "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
      {"iterations 0", [](auto& c) { c.vbx.maxIterations = 0; }, Kind::invalidConfiguration,
       "Invalid configuration: maxVBxIterations must be > 0, got 0"},
      {"tolerance 0", [](auto& c) { c.vbx.convergenceTolerance = 0.0; }, Kind::invalidConfiguration,
       "Invalid configuration: convergenceTolerance must be positive"},
      {"min segment", [](auto& c) { c.embedding.minSegmentDurationSeconds = -1e-5; }, Kind::invalidConfiguration,
       "Invalid configuration: embedding.minSegmentDuration must be >= 0"},
      {"min gap", [](auto& c) { c.postProcessing.minGapDurationSeconds = kConfigNan; }, Kind::invalidConfiguration,
       "Invalid configuration: minGapDuration must be >= 0"},
      {"min on", [](auto& c) { c.segmentation.minDurationOn = -1.0; }, Kind::invalidConfiguration,
       "Invalid configuration: segmentation.minDurationOn must be >= 0"},
      {"min off", [](auto& c) { c.segmentation.minDurationOff = -1.0; }, Kind::invalidConfiguration,
       "Invalid configuration: segmentation.minDurationOff must be >= 0"},
      {"onset 1.5", [](auto& c) { c.segmentation.speechOnsetThreshold = 1.5f; }, Kind::invalidConfiguration,
       "Invalid configuration: speechOnsetThreshold must be within [0, 1], got 1.5"},
      {"offset equal", [](auto& c) { c.segmentation.speechOffsetThreshold = 0.5f; }, Kind::invalidConfiguration, ""},
      {"offset 0.6", [](auto& c) { c.segmentation.speechOffsetThreshold = 0.6f; }, Kind::invalidConfiguration,
       "Invalid configuration: speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.6"},
      // A bad threshold hides a bad batch size.
      {"threshold before batch",
       [](auto& c) {
         // Both a batch size of 0 and a threshold of 2.0 are broken here. The threshold rule is
         // checked earlier, so its error is the one seen.
         c.embedding.batchSize = 0;
         c.clustering.threshold = 2.0;
       },
       Kind::invalidConfiguration, "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 2.0"},
      // The window must become a finite, allocatable sample count.
      {"window inf", [](auto& c) { c.segmentation.windowDurationSeconds = kInf; }, Kind::invalidConfiguration,
       "Invalid configuration: segmentation.windowDurationSeconds must be finite, got inf"},
      {"window too long", [](auto& c) { c.segmentation.windowDurationSeconds = 3600.0; }, Kind::invalidConfiguration,
       "Invalid configuration: samplesPerWindow must be within [1, 16777216], got 57600000"},
      {"window below a sample", [](auto& c) { c.segmentation.windowDurationSeconds = 1e-5; },
       Kind::invalidConfiguration, "Invalid configuration: samplesPerWindow must be within [1, 16777216], got 0"},
      {"window at the bound",
       [](auto& c) {
         // 1 Hz x 16777216 s is exactly 2^24 samples, the largest window allowed, so this case
         // passes.
         c.segmentation.sampleRate = 1;
         c.segmentation.windowDurationSeconds = 16777216.0;
       },
       Kind::invalidConfiguration, ""},
      {"rate beyond the bound", [](auto& c) { c.segmentation.sampleRate = std::numeric_limits<std::int64_t>::max(); },
       Kind::invalidConfiguration,
       "Invalid configuration: samplesPerWindow must be within [1, 16777216], got 9223372036854775807"},
  };
  // SCOPED_TRACE adds the case name to any failure inside this iteration, so a broken row can be
  // told apart.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OfflineDiarizerConfig config;
    c.change(config);
    // An empty message marks a case that must pass; its kind column is then not compared.
    if (std::string(c.message).empty()) {
      EXPECT_NO_THROW(config.validate());
      continue;
    }
    try {
      config.validate();
      // Reached only when validate() returned normally for a case that expected an error.
      ADD_FAILURE() << "validation passed";
    } catch (const OfflineDiarizationError& error) {
      // Only OfflineDiarizationError is caught; an exception of any other type escapes the loop
      // and fails the test.
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(OfflineDiarizerConfig, derivedSampleCounts) {
  OfflineDiarizerConfig config;
  config.segmentation.stepRatio = 1e-9;  // below one sample: still a step of 1
  // 1e-9 x 160000 truncates to 0, and the floor raises the step to 1.
  EXPECT_EQ(config.samplesPerStep(), 1);
  config.segmentation.windowDurationSeconds = 2.5;
  config.segmentation.sampleRate = 22050;
  config.segmentation.stepRatio = 0.3;
  // 2.5 s x 22050 Hz = 55125 exactly, and 0.3 of that truncates to 16537.
  EXPECT_EQ(config.samplesPerWindow(), 55125);
  EXPECT_EQ(config.samplesPerStep(), 16537);  // 16537.5 truncated
  config.segmentation.windowDurationSeconds = kConfigNan;
  // A NaN window gives 0 samples; the step, 0 after truncation, is raised to 1.
  EXPECT_EQ(config.samplesPerWindow(), 0);
  EXPECT_EQ(config.samplesPerStep(), 1);
}

TEST(OfflineDiarizerConfig, flatNamesReachTheGroupFields) {
  // Fields not named in the designated initializer keep their flat defaults, so Fb stays 0.8 and
  // no speaker count appears.
  OfflineDiarizerConfig config(
      OfflineDiarizerConfig::FlatSettings{.clusteringThreshold = 0.7,
                                          .Fa = 0.1,
                                          .windowDuration = 5.0,
                                          .embeddingBatchSize = 8,
                                          .embeddingSkipStrategy = EmbeddingSkipStrategy::maskSimilarity(0.9f),
                                          .minGapDuration = 0.2,
                                          .speechOffsetThreshold = 0.4f,
                                          .maxVBxIterations = 7,
                                          .embeddingExportPath = "/tmp/e.json"});
  EXPECT_EQ(config.clustering.threshold, 0.7);
  EXPECT_EQ(config.clustering.warmStartFa, 0.1);
  // Fb was not set in the flat record, so its default reaches the group.
  EXPECT_EQ(config.clustering.warmStartFb, 0.8);
  EXPECT_EQ(config.segmentation.windowDurationSeconds, 5.0);
  EXPECT_EQ(config.embedding.batchSize, 8);
  EXPECT_EQ(config.embedding.skipStrategy.kind, EmbeddingSkipStrategy::Kind::maskSimilarity);
  EXPECT_EQ(config.embedding.skipStrategy.threshold, 0.9f);
  EXPECT_EQ(config.postProcessing.minGapDurationSeconds, 0.2);
  EXPECT_EQ(config.segmentation.speechOffsetThreshold, 0.4f);
  EXPECT_EQ(config.vbx.maxIterations, 7);
  EXPECT_EQ(config.export_.embeddingsPath, "/tmp/e.json");
  EXPECT_FALSE(config.clustering.numSpeakers || config.clustering.minSpeakers || config.clustering.maxSpeakers);

  // The non-const accessors return references, so assigning through them writes the group fields
  // directly.
  config.segmentationMinDurationOff() = 0.3;
  config.maxVBxIterations() = 11;
  EXPECT_EQ(config.segmentation.minDurationOff, 0.3);
  EXPECT_EQ(config.vbx.maxIterations, 11);
  // std::as_const selects the const overload, which reads the same group field by value.
  EXPECT_EQ(std::as_const(config).Fa(), 0.1);
}

// Each call returns a copy, so bounded, exact and reopened are three separate configurations.
TEST(OfflineDiarizerConfig, withSpeakersReplacesTheOtherForm) {
  const OfflineDiarizerConfig bounded = OfflineDiarizerConfig().withSpeakers(2, 5);
  // Switching to an exact count drops both bounds set by the previous call.
  const OfflineDiarizerConfig exact = bounded.withSpeakers(std::int64_t{3});
  EXPECT_EQ(exact.clustering.numSpeakers, 3);
  EXPECT_FALSE(exact.clustering.minSpeakers || exact.clustering.maxSpeakers);
  // Going back to bounds clears the exact count, and the absent maximum stays absent.
  const OfflineDiarizerConfig reopened = exact.withSpeakers(2, std::nullopt);
  EXPECT_EQ(reopened.clustering.minSpeakers, 2);
  EXPECT_FALSE(reopened.clustering.maxSpeakers || reopened.clustering.numSpeakers);
  // Only the clustering group is touched, so the other groups compare equal across the copies.
  EXPECT_EQ(reopened.embedding, exact.embedding);  // nothing else changes
}

// Each factory's what() is its prefix followed by the detail exactly as given, and detail()
// returns the detail alone.
TEST(OfflineDiarizationError, descriptions) {
  EXPECT_STREQ(OfflineDiarizationError::noSpeechDetected().what(), "No speech detected in audio");
  EXPECT_STREQ(OfflineDiarizationError::modelNotLoaded("offline-diarizer").what(),
               "Model not loaded: offline-diarizer");
  // Spaces in the detail are kept as given, which gives two spaces after the colon.
  EXPECT_STREQ(OfflineDiarizationError::invalidBatchSize(" x ").what(), "Invalid batch size:  x ");
  EXPECT_STREQ(OfflineDiarizationError::processingFailed("rho").what(), "Processing failed: rho");
  EXPECT_STREQ(OfflineDiarizationError::exportFailed("disk").what(), "Failed to export data: disk");
  EXPECT_EQ(OfflineDiarizationError::exportFailed("disk").detail(), "disk");
}

}  // namespace
}  // namespace VoxLattice
