/*
 * Builds an empty streaming state sized from a configuration, and empties one that is finished
 * with. The constructor only reserves capacity, so every length starts at zero and only the
 * silence profile has values.
 */
#include "speech/diarization-streaming/SortformerStreamingState.h"

#include <algorithm>

namespace VoxLattice {

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(static_cast<std::size_t>(std::max(0, config.preEncoderDims)), 0.0f) {
  // Room for a full store plus one batch; a configuration that validate() refuses
  // reserves nothing.
  auto rows = [](std::int64_t a, std::int64_t b) { return static_cast<std::size_t>(std::max<std::int64_t>(0, a + b)); };
  const auto dims = static_cast<std::size_t>(std::max(0, config.preEncoderDims));
  // With the default configuration this reserves (188 + 31) * 512 floats; a negative sum reserves
  // nothing.
  spkcache.reserve(rows(config.spkcacheLen, config.spkcacheUpdatePeriod) * dims);
  fifo.reserve(rows(config.fifoLen, config.chunkLen) * dims);
}

void SortformerStreamingState::cleanup() {
  spkcache.clear();
  fifo.clear();
  meanSilenceEmbedding.clear();
  spkcacheLength = 0;
  fifoLength = 0;
  silenceFrameCount = 0;
  spkcachePreds.reset();
  fifoPreds.reset();
}

}  // namespace VoxLattice
