/*
 * Checks PipelineTimings arithmetic, its tie and empty cases, and JSON round trips, including
 * refused input.
 */
#include "speech/diarization/PipelineTimings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace VoxLattice {
namespace {

TEST(PipelineTimings, totalsPercentagesAndBottleneck) {
  const PipelineTimings timings(1, 2, 3, 4, 5, 6);
  // Inference is 3 + 4 + 5 = 12; processing adds 1, 2 and 6 for 21.
  EXPECT_EQ(timings.totalInferenceSeconds, 12);
  EXPECT_EQ(timings.totalProcessingSeconds, 21);
  EXPECT_EQ(timings.bottleneckStage(), "Post Processing");
  const auto shares = timings.stagePercentages();
  ASSERT_EQ(shares.size(), 6u);
  EXPECT_DOUBLE_EQ(shares.at("Segmentation"), 3.0 / 21.0 * 100.0);
  EXPECT_DOUBLE_EQ(shares.at("Model Compilation"), 1.0 / 21.0 * 100.0);
  EXPECT_DOUBLE_EQ(shares.at("Embedding Extraction"), 4.0 / 21.0 * 100.0);

  const PipelineTimings zero(0, 0, 0, 0, 0, 0);
  EXPECT_TRUE(zero.stagePercentages().empty());
  // No stage beats the first, so an all-zero run names it.
  EXPECT_EQ(zero.bottleneckStage(), "Model Compilation");

  // Ties go to the stage earlier in the table.
  EXPECT_EQ(PipelineTimings(0, 0, 2, 2, 1, 0).bottleneckStage(), "Segmentation");
  // Audio Loading, Embedding Extraction and Post Processing tie at 3; the earliest wins.
  EXPECT_EQ(PipelineTimings(0, 3, 1, 3, 1, 3).bottleneckStage(), "Audio Loading");

  PipelineTimings broken = timings;
  // NaN fails the total > 0 test, so no percentages are given.
  broken.totalProcessingSeconds = std::nan("");
  EXPECT_TRUE(broken.stagePercentages().empty());
}

TEST(PipelineTimings, jsonKeepsKeyOrderAndStoredTotals) {
  const PipelineTimings timings(0.5, 0.25, 1, 2, 0.125, 0);
  // ordered_json keeps table order, and whole doubles dump with a .0; the totals are 1 + 2 + 0.125
  // and that sum plus 0.75.
  EXPECT_EQ(timings.toJson().dump(),
            "{\"modelCompilationSeconds\":0.5,\"audioLoadingSeconds\":0.25,\"segmentationSeconds\":1.0,"
            "\"embeddingExtractionSeconds\":2.0,\"speakerClusteringSeconds\":0.125,\"postProcessingSeconds\":0.0,"
            "\"totalInferenceSeconds\":3.125,\"totalProcessingSeconds\":3.875}");
  // A round trip through text compares equal under the defaulted ==.
  EXPECT_EQ(PipelineTimings::fromJson(nlohmann::json::parse(timings.toJson().dump())), timings);

  auto disagreeing = nlohmann::json::parse(timings.toJson().dump());
  disagreeing["totalInferenceSeconds"] = 99;
  // fromJson keeps a stored total that disagrees with the stages.
  EXPECT_EQ(PipelineTimings::fromJson(disagreeing).totalInferenceSeconds, 99);

  for (const char* key :
       {"modelCompilationSeconds", "audioLoadingSeconds", "segmentationSeconds", "embeddingExtractionSeconds",
        "speakerClusteringSeconds", "postProcessingSeconds", "totalInferenceSeconds", "totalProcessingSeconds"}) {
    auto missing = nlohmann::json::parse(timings.toJson().dump());
    missing.erase(key);
    // Covers each key: an absent key throws out_of_range and a string throws type_error.
    EXPECT_THROW(PipelineTimings::fromJson(missing), nlohmann::json::exception) << key;
    auto wrongType = nlohmann::json::parse(timings.toJson().dump());
    wrongType[key] = "1";
    EXPECT_THROW(PipelineTimings::fromJson(wrongType), nlohmann::json::exception) << key;
  }
}

}  // namespace
}  // namespace VoxLattice
