#pragma once
// The transcription result: the whole output of transcribe mode and the `result` of a
// transcribe reply in serve mode.
//
//   SpeechResponse response{.text = "hello", .language = "en",
//                           .segments = {{0.1, 0.6, "hello", 0.9f}},
//                           .wordTimings = {{"hello", 0.1, 0.6, 0.9f}}};
//   nlohmann::ordered_json json = response;
//   // {"text":"hello","language":"en","segments":[...],"word_timings":[...]}
//
// Keys come in the order of the fields; absent optionals are left out, never null.
// 32-bit fields are written in their shortest decimal form.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace QuorvalenSpeechHelper {

struct SpeechSegment {
  double start = 0.0;  // seconds
  double end = 0.0;    // seconds
  std::string text;
  float confidence = 0.0f;

  bool operator==(const SpeechSegment&) const = default;
};

struct WordTiming {
  std::string word;
  double start = 0.0;  // seconds
  double end = 0.0;    // seconds
  float confidence = 0.0f;

  bool operator==(const WordTiming&) const = default;
};

struct SpeechResponse {
  std::string text;
  std::string language;  // as the request gave it; empty when it gave none
  std::vector<SpeechSegment> segments;
  std::vector<WordTiming> wordTimings;                       // "word_timings"
  std::optional<std::vector<std::string>> ctcDetectedTerms;  // "ctc_detected_terms"
  std::optional<std::vector<std::string>> ctcAppliedTerms;   // "ctc_applied_terms"

  bool operator==(const SpeechResponse&) const = default;
};

// A 32-bit float as the JSON number of its shortest decimal form (0.8f is written 0.8,
// not 0.800000011920929); a non-finite value stays non-finite, which the writer refuses.
double float32JsonValue(float value);

void to_json(nlohmann::ordered_json& json, const SpeechSegment& segment);
void to_json(nlohmann::ordered_json& json, const WordTiming& word);
void to_json(nlohmann::ordered_json& json, const SpeechResponse& response);

}  // namespace QuorvalenSpeechHelper
