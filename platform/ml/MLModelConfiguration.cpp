/*
 * Gives each compute-unit value its name, turns raw integers back into units, and checks a
 * configuration's fields. validate reuses computeUnitsFromRawValue, so a value cast from an
 * out-of-range integer is caught as well.
 */
#include "platform/ml/MLModelConfiguration.h"

#include <string>

#include "platform/ml/MLError.h"

namespace platform::ml {

std::string_view computeUnitsName(MLComputeUnits units) {
  switch (units) {
    case MLComputeUnits::cpuOnly: return "cpuOnly";
    case MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case MLComputeUnits::all: return "all";
    case MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
  }
  return "unknown";
}

std::optional<MLComputeUnits> computeUnitsFromRawValue(std::int32_t rawValue) {
  // The enumerators run from 0 to 3 with no gaps, so one range check covers them all; for example,
  // 7 gives nullopt.
  if (rawValue < 0 || rawValue > 3) return std::nullopt;
  return static_cast<MLComputeUnits>(rawValue);
}

void MLModelConfiguration::validate() const {
  if (!computeUnitsFromRawValue(static_cast<std::int32_t>(computeUnits)))
    throw MLError::invalidConfiguration("computeUnits " + std::to_string(static_cast<std::int32_t>(computeUnits)) +
                                        " is not a known value");
  // Both bounds are inclusive: 1 and 64 pass, while 0, -3 and 65 fail.
  if (threadsPerPrediction < 1 || threadsPerPrediction > kMaxThreadsPerPrediction)
    throw MLError::invalidConfiguration("threadsPerPrediction " + std::to_string(threadsPerPrediction) +
                                        " is outside 1..." + std::to_string(kMaxThreadsPerPrediction));
}

}  // namespace platform::ml
