#pragma once
// What both grapheme-to-phoneme decoders share: their model folder and loading, int32
// input rows, the greedy choice over a step's logits, and the "CI" environment rule.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"

namespace VoxLattice::internal {

// The models' folder: `folder` when given, else <TTS cache>/Models/kokoro (created).
std::filesystem::path g2pModelFolder(const std::optional<std::filesystem::path>& folder);

// "<name> not found at <path>" for the first of the files missing from `folder`; absent
// when all are there.
std::optional<std::string> missingModelFile(const std::filesystem::path& folder,
                                            std::initializer_list<const char*> names);

// The compiled model at `path`, loaded for the CPU only.
std::shared_ptr<const platform::ml::MLModel> loadCpuOnlyModel(const std::filesystem::path& path);

// An int32 array [1, values.size()] holding `values`.
platform::ml::MLMultiArray int32Row(const std::vector<std::int32_t>& values);

// The first index of the largest score at element [0, n-1, i] of logits shaped
// [1, >= n, V] (V >= 1; any element type, any strides). Scores are compared strictly,
// so ties keep the lower index and NaN never wins over the first score. Absent when
// the shape does not fit.
std::optional<std::int32_t> greedyTokenAtLastPosition(const platform::ml::MLMultiArray& logits, std::int64_t n);

// Whether the process environment has a variable named "CI", whatever its value.
bool runningUnderCI();

}  // namespace VoxLattice::internal
