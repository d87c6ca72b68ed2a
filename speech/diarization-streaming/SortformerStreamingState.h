#pragma once
// What the Sortformer diarizer carries from chunk to chunk: a FIFO of the most recent
// pre-encoder embeddings, a compressed speaker cache of older, speaker-typical ones, the
// speaker probabilities of both, and the running mean of the embeddings of silent frames.
// A plain value: copying it copies the arrays. SortformerStateUpdater changes it.
//
//   SortformerStreamingState state(SortformerConfig::defaultConfig());
//   state.meanSilenceEmbedding.size();  // 512
//
// All arrays are flat and row-major, one row per model frame: embeddings preEncoderDims
// values per row, predictions numSpeakers values per row.

#include <cstdint>
#include <optional>
#include <vector>

#include "speech/foundation/SortformerConfig.h"

namespace VoxLattice {

struct SortformerStreamingState {
  std::vector<float> spkcache;                      // spkcacheLength rows of preEncoderDims
  std::int64_t spkcacheLength = 0;                  // rows in spkcache
  std::optional<std::vector<float>> spkcachePreds;  // absent until the cache is first compressed
  std::vector<float> fifo;                          // fifoLength rows of preEncoderDims
  std::int64_t fifoLength = 0;                      // rows in fifo
  std::optional<std::vector<float>> fifoPreds;      // absent until the first update
  std::vector<float> meanSilenceEmbedding;          // preEncoderDims values
  std::int64_t silenceFrameCount = 0;               // silent frames averaged into the mean

  SortformerStreamingState() = default;
  // Empty FIFO and cache (room reserved for a full one plus one batch), a zero silence
  // profile of preEncoderDims values.
  explicit SortformerStreamingState(const SortformerConfig& config);

  // Empties every array (meanSilenceEmbedding too) and zeroes the counts. The state must
  // be rebuilt from a configuration before it is updated again.
  void cleanup();

  friend bool operator==(const SortformerStreamingState&, const SortformerStreamingState&) = default;
};

}  // namespace VoxLattice
