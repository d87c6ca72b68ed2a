#pragma once
// One transcription: the text, its confidence and timing, and optionally the per-token
// timings, stage metrics and the custom-vocabulary terms spotted and applied. JSON keys are
// the field names; absent optionals are left out of the object.
//
//   ASRResult result{.text = "hello", .confidence = 0.93f, .duration = 2.0, .processingTime = 0.1};
//   result.rtfx();                                 // 20
//   nlohmann::json j = result;                     // {"text":"hello","confidence":0.93,...}
//   auto back = j.get<ASRResult>();

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "speech/asr/ASRPerformanceMetrics.h"
#include "speech/asr/TokenTiming.h"

namespace VoxLattice {

struct ASRResult {
  std::string text;
  float confidence = 0.0f;      // overall confidence of the transcript
  double duration = 0.0;        // seconds of transcribed audio
  double processingTime = 0.0;  // wall-clock seconds the transcription took
  std::optional<std::vector<TokenTiming>> tokenTimings;
  std::optional<ASRPerformanceMetrics> performanceMetrics;
  std::optional<std::vector<std::string>> ctcDetectedTerms;  // vocabulary terms spotted in the audio
  std::optional<std::vector<std::string>> ctcAppliedTerms;   // vocabulary terms that replaced words

  // Audio seconds per processing second, computed in single precision: infinite for a
  // processing time of 0 (not a number when the duration is 0 too).
  float rtfx() const;

  // A copy with the text and both term lists replaced (an absent list removes the field);
  // confidence, times, token timings and metrics are kept. The token timings are not
  // realigned to the new text.
  ASRResult withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                          std::optional<std::vector<std::string>> applied) const;

  bool operator==(const ASRResult&) const = default;
};

// Reading: text, confidence, duration and processingTime are required; the rest may be
// missing or null. A missing key or a wrong type throws the JSON library's error.
void to_json(nlohmann::json& json, const ASRResult& result);
void to_json(nlohmann::ordered_json& json, const ASRResult& result);
void from_json(const nlohmann::json& json, ASRResult& result);
void from_json(const nlohmann::ordered_json& json, ASRResult& result);

}  // namespace VoxLattice
