/*
 * Converts speaker-record values to and from JSON: floats are widened through their shortest
 * decimal text, so the JSON holds that text's double; parsed values are type-checked and narrowed
 * back to float; and dates become seconds relative to the reference date, at nanosecond
 * resolution.
 */
#include "speech/diarization/internal/JsonValues.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace VoxLattice::internal {
namespace {

// 2001-01-01 00:00:00 UTC in Unix seconds.
constexpr std::int64_t kReferenceDateUnixSeconds = 978307200;

}  // namespace

// Parsing the float's shortest text as a double gives 0.6 for 0.6f, rather than the exact widened
// value 0.6000000238418579.
double jsonFloat(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buffer[64];
  // One byte is held back so that the terminator strtod needs fits after the text.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer - 1, value).ptr;
  *end = '\0';
  return std::strtod(buffer, nullptr);
}

nlohmann::ordered_json jsonFloatArray(std::span<const float> values) {
  auto array = nlohmann::ordered_json::array();
  for (float v : values) array.push_back(jsonFloat(v));
  return array;
}

float floatFromJson(const nlohmann::json& value) {
  if (!value.is_number()) {
    throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(),
                                             &value);
  }
  return static_cast<float>(value.get<double>());
}

std::vector<float> floatArrayFromJson(const nlohmann::json& value) {
  if (!value.is_array()) {
    throw nlohmann::json::type_error::create(302, std::string("type must be array, but is ") + value.type_name(),
                                             &value);
  }
  std::vector<float> out;
  out.reserve(value.size());
  for (const auto& element : value) out.push_back(floatFromJson(element));
  return out;
}

double secondsSinceReferenceDate(Date date) {
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count();
  // Example: a time point 978307260 s after the Unix epoch gives 60.0.
  return static_cast<double>(sinceEpoch - kReferenceDateUnixSeconds * 1'000'000'000) / 1e9;
}

Date dateFromReferenceSeconds(double seconds) {
  // The clock counts nanoseconds in 64 bits: about 292 years either side of 1970.
  const double nanos = std::round((seconds + static_cast<double>(kReferenceDateUnixSeconds)) * 1e9);
  // 9.2e18 stays below the int64 maximum of about 9.22e18, so the cast that follows is in range;
  // infinity or not-a-number input also throws here.
  if (!std::isfinite(nanos) || std::fabs(nanos) >= 9.2e18) {
    throw std::out_of_range("date of " + std::to_string(seconds) + " s since 2001-01-01 is out of range");
  }
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(static_cast<std::int64_t>(nanos))));
}

Date dateFromJson(const nlohmann::json& value) {
  if (!value.is_number()) {
    throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(),
                                             &value);
  }
  return dateFromReferenceSeconds(value.get<double>());
}

}  // namespace VoxLattice::internal
