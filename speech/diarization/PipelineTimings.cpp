/*
 * Derives figures from one run's stage durations through two tables of pointers to members.
 * kStages pairs display names with the six stage fields and drives the percentages and the
 * bottleneck. kJsonFields pairs JSON keys with all eight fields and drives both serialisation
 * directions. Table order is the JSON key order and the tie order for bottleneckStage.
 */
#include "speech/diarization/PipelineTimings.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

namespace VoxLattice {
namespace {

using Stage = std::pair<const char*, double PipelineTimings::*>;

// Order matters: bottleneckStage keeps the earliest of equal maxima.
constexpr std::array<Stage, 6> kStages{{
    {"Model Compilation", &PipelineTimings::modelCompilationSeconds},
    {"Audio Loading", &PipelineTimings::audioLoadingSeconds},
    {"Segmentation", &PipelineTimings::segmentationSeconds},
    {"Embedding Extraction", &PipelineTimings::embeddingExtractionSeconds},
    {"Speaker Clustering", &PipelineTimings::speakerClusteringSeconds},
    {"Post Processing", &PipelineTimings::postProcessingSeconds},
}};

// This order is the key order toJson writes; fromJson reads the same keys.
constexpr std::array<std::pair<const char*, double PipelineTimings::*>, 8> kJsonFields{{
    {"modelCompilationSeconds", &PipelineTimings::modelCompilationSeconds},
    {"audioLoadingSeconds", &PipelineTimings::audioLoadingSeconds},
    {"segmentationSeconds", &PipelineTimings::segmentationSeconds},
    {"embeddingExtractionSeconds", &PipelineTimings::embeddingExtractionSeconds},
    {"speakerClusteringSeconds", &PipelineTimings::speakerClusteringSeconds},
    {"postProcessingSeconds", &PipelineTimings::postProcessingSeconds},
    {"totalInferenceSeconds", &PipelineTimings::totalInferenceSeconds},
    {"totalProcessingSeconds", &PipelineTimings::totalProcessingSeconds},
}};

}  // namespace

PipelineTimings::PipelineTimings(double modelCompilation, double audioLoading, double segmentation,
                                 double embeddingExtraction, double speakerClustering, double postProcessing)
    : modelCompilationSeconds(modelCompilation),
      audioLoadingSeconds(audioLoading),
      segmentationSeconds(segmentation),
      embeddingExtractionSeconds(embeddingExtraction),
      speakerClusteringSeconds(speakerClustering),
      postProcessingSeconds(postProcessing),
      totalInferenceSeconds(segmentation + embeddingExtraction + speakerClustering),
      totalProcessingSeconds(modelCompilation + audioLoading + segmentation + embeddingExtraction + speakerClustering +
                             postProcessing) {}

std::map<std::string, double> PipelineTimings::stagePercentages() const {
  std::map<std::string, double> out;
  // The negated test makes a NaN total, like a zero or negative one, give an empty map. Example: 3
  // of 21 s is about 14.29.
  if (!(totalProcessingSeconds > 0)) return out;
  for (const auto& [name, field] : kStages) out[name] = this->*field / totalProcessingSeconds * 100.0;
  return out;
}

std::string PipelineTimings::bottleneckStage() const {
  const Stage* best = &kStages[0];
  for (const Stage& stage : kStages) {
    // Strict comparison keeps the earlier stage on ties, and a NaN stage never wins; all zeros
    // give "Model Compilation".
    if (this->*stage.second > this->*best->second) best = &stage;
  }
  return best->first;
}

nlohmann::ordered_json PipelineTimings::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  for (const auto& [key, field] : kJsonFields) json[key] = this->*field;
  return json;
}

PipelineTimings PipelineTimings::fromJson(const nlohmann::json& json) {
  PipelineTimings timings;
  for (const auto& [key, field] : kJsonFields) {
    // at throws json::out_of_range when the key is missing.
    const auto& value = json.at(key);
    // is_number refuses strings, booleans and null before get<double> reads the value.
    if (!value.is_number()) {
      throw nlohmann::json::type_error::create(
          302, std::string("type of \"") + key + "\" must be number, but is " + value.type_name(), &value);
    }
    timings.*field = value.get<double>();
  }
  return timings;
}

}  // namespace VoxLattice
