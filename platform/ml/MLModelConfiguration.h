#pragma once
// How a model is loaded: which compute units the caller asks for (accepted, recorded
// and reported; every prediction runs on the CPU) and how many threads one prediction
// may split a large matrix product across.
//
//   platform::ml::MLModelConfiguration config;
//   config.computeUnits = platform::ml::MLComputeUnits::cpuAndNeuralEngine;
//   config.threadsPerPrediction = 4;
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
  // Threads one prediction may use for a large matrix product (MatMul, Gemm, Conv,
  // ConvTranspose): the calling thread and threadsPerPrediction - 1 workers the model
  // keeps. 1 runs everything on the caller's thread. Concurrent predictions on one
  // model share its workers.
  std::int32_t threadsPerPrediction = 1;

  // OpenBLAS keeps a fixed number of per-thread buffers; stay well inside them.
  static constexpr std::int32_t kMaxThreadsPerPrediction = 64;

  // Throws MLError::invalidConfiguration naming the first field out of range.
  void validate() const;

  bool operator==(const MLModelConfiguration&) const = default;
};

}  // namespace platform::ml
