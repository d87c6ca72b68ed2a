#pragma once
// JSON forms of the speaker records' values: 32-bit floats written in their shortest
// decimal form (0.6, not 0.6000000238418579), and dates as seconds since
// 2001-01-01 00:00:00 UTC.

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <vector>

namespace VoxLattice::internal {

using Date = std::chrono::system_clock::time_point;

// The double whose shortest text is the float's shortest text.
double jsonFloat(float value);
nlohmann::ordered_json jsonFloatArray(std::span<const float> values);
// Throws nlohmann::json::type_error when the value is not a number.
float floatFromJson(const nlohmann::json& value);
std::vector<float> floatArrayFromJson(const nlohmann::json& value);

double secondsSinceReferenceDate(Date date);
// Throws std::out_of_range for values that do not fit the clock.
Date dateFromReferenceSeconds(double seconds);
Date dateFromJson(const nlohmann::json& value);

}  // namespace VoxLattice::internal
