#include "platform/ml/MLModelConfiguration.h"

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
  if (rawValue < 0 || rawValue > 3) return std::nullopt;
  return static_cast<MLComputeUnits>(rawValue);
}

}  // namespace platform::ml
