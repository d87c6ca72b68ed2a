/*
 * Writes SpeechResponse and its segment and word-timing structs as ordered JSON objects, so keys
 * keep insertion order. The response overload writes its vectors through the other two overloads.
 */
#include "speech-helper/SpeechResponse.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace QuorvalenSpeechHelper {

double float32JsonValue(float value) {
  // Infinity and NaN are passed through unchanged, as the header states.
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buffer[32];
  // Without a precision, to_chars gives the shortest text that reads back as the same float: 0.8f
  // gives "0.8", and strtod turns that into the double 0.8 rather than 0.800000011920929. One byte
  // is held back for the terminator.
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof(buffer) - 1, value);
  if (error != std::errc()) return static_cast<double>(value);
  *end = '\0';
  return std::strtod(buffer, nullptr);
}

void to_json(nlohmann::ordered_json& json, const SpeechSegment& segment) {
  json = nlohmann::ordered_json::object();
  json["start"] = segment.start;
  json["end"] = segment.end;
  json["text"] = segment.text;
  json["confidence"] = float32JsonValue(segment.confidence);
}

void to_json(nlohmann::ordered_json& json, const WordTiming& word) {
  json = nlohmann::ordered_json::object();
  json["word"] = word.word;
  json["start"] = word.start;
  json["end"] = word.end;
  json["confidence"] = float32JsonValue(word.confidence);
}

void to_json(nlohmann::ordered_json& json, const SpeechResponse& response) {
  json = nlohmann::ordered_json::object();
  json["text"] = response.text;
  json["language"] = response.language;
  json["segments"] = response.segments;
  json["word_timings"] = response.wordTimings;
  // Absent optionals are left out of the object rather than written as null.
  if (response.ctcDetectedTerms) json["ctc_detected_terms"] = *response.ctcDetectedTerms;
  if (response.ctcAppliedTerms) json["ctc_applied_terms"] = *response.ctcAppliedTerms;
}

}  // namespace QuorvalenSpeechHelper
