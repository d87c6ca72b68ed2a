#pragma once
// How a model is loaded: which compute units the caller asks for. The choice is
// accepted, recorded and reported; every prediction runs on the CPU.
//
//   platform::ml::MLModelConfiguration config;
//   config.computeUnits = platform::ml::MLComputeUnits::cpuAndNeuralEngine;
//   auto model = platform::ml::MLModel::load(folder, config);

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::ml {

enum class MLComputeUnits : std::int32_t {
  cpuOnly = 0,
  cpuAndGPU = 1,
  all = 2,
  cpuAndNeuralEngine = 3,
};

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine".
std::string_view computeUnitsName(MLComputeUnits units);
// The units of a raw value; absent for any other value.
std::optional<MLComputeUnits> computeUnitsFromRawValue(std::int32_t rawValue);

struct MLModelConfiguration {
  MLComputeUnits computeUnits = MLComputeUnits::all;
  // Recorded only: CPU arithmetic always accumulates in full precision.
  bool allowLowPrecisionAccumulationOnGPU = false;

  bool operator==(const MLModelConfiguration&) const = default;
};

}  // namespace platform::ml
