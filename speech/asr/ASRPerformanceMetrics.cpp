/*
 * Formats stage timings as a fixed-precision summary and converts them to and from both ordered
 * and unordered JSON. One template per direction serves both JSON types. Decoding reads every
 * field into a fresh value and assigns it only at the end, so a failing read leaves the target
 * unchanged.
 */
#include "speech/asr/ASRPerformanceMetrics.h"

#include <charconv>

#include "speech/asr/internal/JsonFields.h"

namespace VoxLattice {
namespace {

// Fixed notation with `decimals` digits, as "%.Nf" would print it but always with a full stop,
// whatever the process's locale.
std::string fixed(double value, int decimals) {
  char buffer[400];  // room for the largest double in fixed notation
  // With 3 decimals, 0.9 becomes "0.900" whatever the locale; to_chars writes no terminator.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  return std::string(buffer, result.ptr);
}

template <class Json>
void encode(Json& json, const ASRPerformanceMetrics& metrics) {
  // Resets json to an empty object first, so keys already in it do not survive.
  json = Json::object();
  json["preprocessorTime"] = metrics.preprocessorTime;
  json["encoderTime"] = metrics.encoderTime;
  json["decoderTime"] = metrics.decoderTime;
  json["totalProcessingTime"] = metrics.totalProcessingTime;
  json["rtfx"] = metrics.rtfx;
  json["peakMemoryMB"] = metrics.peakMemoryMB;
  // An unknown GPU utilization leaves the key out rather than writing null.
  if (metrics.gpuUtilization) json["gpuUtilization"] = *metrics.gpuUtilization;
}

template <class Json>
void decode(const Json& json, ASRPerformanceMetrics& metrics) {
  using namespace internal;
  ASRPerformanceMetrics result;
  result.preprocessorTime = readNumber(requiredField(json, "preprocessorTime"));
  result.encoderTime = readNumber(requiredField(json, "encoderTime"));
  result.decoderTime = readNumber(requiredField(json, "decoderTime"));
  result.totalProcessingTime = readNumber(requiredField(json, "totalProcessingTime"));
  // Numbers are read as double and narrowed for the float fields.
  result.rtfx = static_cast<float>(readNumber(requiredField(json, "rtfx")));
  result.peakMemoryMB = static_cast<float>(readNumber(requiredField(json, "peakMemoryMB")));
  if (const Json* gpu = optionalField(json, "gpuUtilization")) {
    result.gpuUtilization = static_cast<float>(readNumber(*gpu));
  }
  // Assigned only after every read succeeded; a throw earlier leaves metrics as it was.
  metrics = result;
}

}  // namespace

std::string ASRPerformanceMetrics::summary() const {
  std::string text = "Performance Metrics:\n- Preprocessor: " + fixed(preprocessorTime, 3);
  text += "s\n- Encoder: " + fixed(encoderTime, 3);
  text += "s\n- Decoder: " + fixed(decoderTime, 3);
  text += "s\n- Total: " + fixed(totalProcessingTime, 3);
  text += "s\n- RTFx: " + fixed(rtfx, 1);
  // rtfx and memory get one decimal, times three; for example, an rtfx of 16.7f prints "16.7x
  // real-time".
  text += "x real-time\n- Peak Memory: " + fixed(peakMemoryMB, 1);
  text += " MB\n- GPU Utilization: ";
  // A known utilization of 37.5 prints "37.5%"; an unknown one prints "N/A".
  text += gpuUtilization ? fixed(*gpuUtilization, 1) + "%" : std::string("N/A");
  return text;
}

// Both JSON types get overloads, so metrics can be stored inside either kind of result object.
void to_json(nlohmann::json& json, const ASRPerformanceMetrics& metrics) { encode(json, metrics); }
void to_json(nlohmann::ordered_json& json, const ASRPerformanceMetrics& metrics) { encode(json, metrics); }
void from_json(const nlohmann::json& json, ASRPerformanceMetrics& metrics) { decode(json, metrics); }
void from_json(const nlohmann::ordered_json& json, ASRPerformanceMetrics& metrics) { decode(json, metrics); }

}  // namespace VoxLattice
