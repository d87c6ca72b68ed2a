/*
 * Shared pieces of the grapheme-to-phoneme decoders. The model folder defaults to the cache's
 * Models/kokoro folder, and missing files are reported by name before loading. Models are loaded
 * for the CPU only. Each decoding step picks the highest-scoring token at the last filled
 * position.
 */
#include "speech/tts/frontend/internal/GreedyStep.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "speech/tts/frontend/TtsCacheDirectory.h"

namespace VoxLattice::internal {

namespace fs = std::filesystem;

fs::path g2pModelFolder(const std::optional<fs::path>& folder) {
  if (folder) return *folder;
  // Calling ensure() may create the cache folder or throw filesystem_error; a folder passed in is
  // returned unchecked.
  return TtsCacheDirectory::ensure() / "Models" / "kokoro";
}

std::optional<std::string> missingModelFile(const fs::path& folder, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // Stops at the first missing name, in the order given.
    if (!fs::exists(folder / name)) return std::string(name) + " not found at " + (folder / name).string();
  }
  return std::nullopt;
}

std::shared_ptr<const platform::ml::MLModel> loadCpuOnlyModel(const fs::path& path) {
  const platform::ml::MLModelConfiguration cpuOnly{.computeUnits = platform::ml::MLComputeUnits::cpuOnly};
  return platform::ml::MLModel::load(path, cpuOnly);
}

platform::ml::MLMultiArray int32Row(const std::vector<std::int32_t>& values) {
  platform::ml::MLMultiArray array({1, static_cast<std::int64_t>(values.size())},
                                   platform::ml::MLMultiArrayDataType::int32);
  std::copy(values.begin(), values.end(), array.data<std::int32_t>());
  return array;
}

std::optional<std::int32_t> greedyTokenAtLastPosition(const platform::ml::MLMultiArray& logits, std::int64_t n) {
  const auto& shape = logits.shape();
  if (shape.size() != 3 || shape[0] < 1 || n < 1 || shape[1] < n || shape[2] < 1 ||
      shape[2] > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  const std::int64_t vocabulary = shape[2];
  // For n = 3 and V = 100, the scan covers flat indices 200 to 299.
  const std::int64_t base = (n - 1) * vocabulary;  // row-major index of [0, n-1, 0]
  double best = -std::numeric_limits<double>::infinity();
  std::int32_t bestIndex = 0;
  for (std::int64_t i = 0; i < vocabulary; ++i) {
    const double score = logits.value(base + i);
    // Strict comparison keeps the first of equal scores; bestIndex starts at 0, so a row of only
    // NaN yields 0.
    if (score > best) {
      best = score;
      bestIndex = static_cast<std::int32_t>(i);
    }
  }
  return bestIndex;
}

// Only the presence of the variable is tested; an empty value still counts.
bool runningUnderCI() { return std::getenv("CI") != nullptr; }

}  // namespace VoxLattice::internal
