#pragma once
// Stage timings of one transcription, with a readable summary and a JSON form (keys are the
// field names; gpuUtilization is written only when known).
//
//   ASRPerformanceMetrics m{.totalProcessingTime = 0.9, .rtfx = 16.7f};
//   m.summary();  // "Performance Metrics:\n- Preprocessor: 0.000s\n..."

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace VoxLattice {

struct ASRPerformanceMetrics {
  double preprocessorTime = 0.0;     // seconds in the preprocessor model
  double encoderTime = 0.0;          // seconds in the encoder model
  double decoderTime = 0.0;          // seconds decoding
  double totalProcessingTime = 0.0;  // seconds for the whole transcription
  float rtfx = 0.0f;                 // audio seconds per processing second
  float peakMemoryMB = 0.0f;
  std::optional<float> gpuUtilization;  // percent; none when unknown

  // Seven lines: a title and one line per measure, without a final line feed.
  std::string summary() const;

  bool operator==(const ASRPerformanceMetrics&) const = default;
};

void to_json(nlohmann::json& json, const ASRPerformanceMetrics& metrics);
void to_json(nlohmann::ordered_json& json, const ASRPerformanceMetrics& metrics);
void from_json(const nlohmann::json& json, ASRPerformanceMetrics& metrics);
void from_json(const nlohmann::ordered_json& json, ASRPerformanceMetrics& metrics);

}  // namespace VoxLattice
