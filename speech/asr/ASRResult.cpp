/*
 * Converts transcription results to and from JSON and derives new results from a given one.
 * Encoding writes the four required fields and adds each optional one only when present, handing
 * token timings and metrics to their own converters. Decoding reads into a fresh result and
 * assigns it only after every field has been read.
 */
#include "speech/asr/ASRResult.h"

#include <utility>

#include "speech/asr/internal/JsonFields.h"

namespace VoxLattice {
namespace {

template <class Json>
std::vector<std::string> readStrings(const Json& array) {
  if (!array.is_array()) {
    // Raises the library's type_error 302 with a message in the library's own mismatch wording.
    throw Json::type_error::create(302, std::string("type must be array, but is ") + array.type_name(), &array);
  }
  std::vector<std::string> strings;
  strings.reserve(array.size());
  // Each element must be a string; readString rejects anything else.
  for (const Json& element : array) strings.push_back(internal::readString(element));
  return strings;
}

template <class Json>
void encode(Json& json, const ASRResult& result) {
  // Starting from an empty object drops any keys already in json.
  json = Json::object();
  json["text"] = result.text;
  json["confidence"] = result.confidence;
  json["duration"] = result.duration;
  json["processingTime"] = result.processingTime;
  if (result.tokenTimings) {
    Json timings = Json::array();
    // Each timing goes through its own conversion; an empty list writes [] rather than leaving the
    // key out.
    for (const TokenTiming& timing : *result.tokenTimings) timings.push_back(Json(timing));
    json["tokenTimings"] = std::move(timings);
  }
  if (result.performanceMetrics) json["performanceMetrics"] = Json(*result.performanceMetrics);
  if (result.ctcDetectedTerms) json["ctcDetectedTerms"] = *result.ctcDetectedTerms;
  if (result.ctcAppliedTerms) json["ctcAppliedTerms"] = *result.ctcAppliedTerms;
}

template <class Json>
void decode(const Json& json, ASRResult& result) {
  using namespace internal;
  ASRResult decoded;
  decoded.text = readString(requiredField(json, "text"));
  decoded.confidence = static_cast<float>(readNumber(requiredField(json, "confidence")));
  decoded.duration = readNumber(requiredField(json, "duration"));
  decoded.processingTime = readNumber(requiredField(json, "processingTime"));
  // A missing or null key leaves the optional empty.
  if (const Json* timings = optionalField(json, "tokenTimings")) {
    if (!timings->is_array()) {
      // A value that is not an array is rejected before any element is read.
      throw Json::type_error::create(302, std::string("type must be array, but is ") + timings->type_name(), timings);
    }
    std::vector<TokenTiming> list;
    list.reserve(timings->size());
    // The template keyword is needed because Json is a dependent type.
    for (const Json& element : *timings) list.push_back(element.template get<TokenTiming>());
    decoded.tokenTimings = std::move(list);
  }
  if (const Json* metrics = optionalField(json, "performanceMetrics")) {
    decoded.performanceMetrics = metrics->template get<ASRPerformanceMetrics>();
  }
  if (const Json* detected = optionalField(json, "ctcDetectedTerms")) decoded.ctcDetectedTerms = readStrings(*detected);
  if (const Json* applied = optionalField(json, "ctcAppliedTerms")) decoded.ctcAppliedTerms = readStrings(*applied);
  // Assigned only at the end, so a throw at any earlier field leaves result unchanged.
  result = std::move(decoded);
}

}  // namespace

// Single-precision division: a duration of 2.0 over 0.1 seconds of processing gives 20.
float ASRResult::rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }

ASRResult ASRResult::withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied) const {
  // Starting from a full copy carries over the confidence, times, token timings and metrics.
  ASRResult copy = *this;
  copy.text = std::move(newText);
  copy.ctcDetectedTerms = std::move(detected);
  copy.ctcAppliedTerms = std::move(applied);
  return copy;
}

// The four overloads let results be stored and read through both ordered and unordered JSON.
void to_json(nlohmann::json& json, const ASRResult& result) { encode(json, result); }
void to_json(nlohmann::ordered_json& json, const ASRResult& result) { encode(json, result); }
void from_json(const nlohmann::json& json, ASRResult& result) { decode(json, result); }
void from_json(const nlohmann::ordered_json& json, ASRResult& result) { decode(json, result); }

}  // namespace VoxLattice
