/*
 * Builds recogniser configurations, storing each argument as given except parallel chunk
 * concurrency, which is raised to at least 1, and keeps one shared default instance.
 */
#include "speech/asr/ASRConfig.h"

#include <algorithm>
#include <utility>

namespace VoxLattice {

ASRConfig::ASRConfig(int rate, TdtConfig tdt, int hiddenSize, int concurrency, bool streaming, int threshold)
    : sampleRate(rate),
      tdtConfig(std::move(tdt)),
      encoderHiddenSize(hiddenSize),
      parallelChunkConcurrency(std::max(1, concurrency)),
      streamingEnabled(streaming),
      streamingThreshold(threshold) {}

const ASRConfig& ASRConfig::defaultConfig() {
  // As a function-local static, it is built once on first use, with thread-safe initialisation,
  // and every caller shares it.
  static const ASRConfig config;
  return config;
}

}  // namespace VoxLattice
