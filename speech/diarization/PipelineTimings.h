#pragma once
// Stage durations of one diarization run, with the derived totals, each stage's
// share and the slowest stage; JSON form with the eight field names as keys.
//
//   PipelineTimings timings(0.5, 0.0, 1.2, 0.8, 0.1, 0.0);
//   timings.totalInferenceSeconds;   // 2.1 (segmentation + embedding + clustering)
//   timings.bottleneckStage();       // "Segmentation"
//   timings.toJson().dump();         // {"modelCompilationSeconds":0.5,...}

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace VoxLattice {

struct PipelineTimings {
  double modelCompilationSeconds = 0;
  double audioLoadingSeconds = 0;
  double segmentationSeconds = 0;
  double embeddingExtractionSeconds = 0;
  double speakerClusteringSeconds = 0;
  double postProcessingSeconds = 0;
  double totalInferenceSeconds = 0;   // segmentation + embedding extraction + clustering
  double totalProcessingSeconds = 0;  // all six stages

  PipelineTimings() = default;
  // Takes the six stages and computes the two totals.
  PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                  double embeddingExtractionSeconds, double speakerClusteringSeconds, double postProcessingSeconds);

  // Stage name ("Model Compilation", "Audio Loading", "Segmentation", "Embedding
  // Extraction", "Speaker Clustering", "Post Processing") to its percentage of
  // totalProcessingSeconds; empty unless that total is above 0.
  std::map<std::string, double> stagePercentages() const;
  // The longest stage; ties go to the earlier stage in the order above.
  std::string bottleneckStage() const;

  nlohmann::ordered_json toJson() const;
  // Requires all eight keys as numbers and keeps the stored totals as they are.
  // Throws nlohmann::json::exception otherwise.
  static PipelineTimings fromJson(const nlohmann::json& json);

  friend bool operator==(const PipelineTimings&, const PipelineTimings&) = default;
};

}  // namespace VoxLattice
