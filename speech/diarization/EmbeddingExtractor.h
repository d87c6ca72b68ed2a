#pragma once
// Runs the speaker-embedding model once per speaker mask of a chunk.
//
//   EmbeddingExtractor extractor(models.embeddingModel);
//   auto embeddings = extractor.getEmbeddings(chunk, masks, 10.0f);  // one per mask
//
// Inputs: "waveform" [3, 160000] (the audio from its start; audio shorter than
// 160 000 samples is repeated to fill row 0) and "mask" [3, M] (row 0: the mask's first
// u frames, u = frames the real audio covers, repeated to M). Output "embedding": its
// first 256 values are the embedding.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/ml/MLModel.h"
#include "speech/foundation/ANEMemoryOptimizer.h"
#include "speech/foundation/AppLogger.h"

namespace VoxLattice {

class EmbeddingExtractor {
 public:
  static constexpr std::int64_t kWaveformSamples = 160000;
  static constexpr std::int64_t kBatchRows = 3;
  static constexpr std::size_t kEmbeddingSize = 256;

  explicit EmbeddingExtractor(std::shared_ptr<const platform::ml::MLModel> embeddingModel);

  // One 256-value embedding per mask, in order; a mask whose values sum to less than
  // `minActivityThreshold` gives 256 zeros without running the model. Throws
  // DiarizerError::processingFailed when the model returns no "embedding" or fewer
  // than 256 values; model errors propagate.
  std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                const std::vector<std::vector<float>>& masks,
                                                float minActivityThreshold) const;

 private:
  std::shared_ptr<const platform::ml::MLModel> wespeakerModel_;
  AppLogger logger_{"EmbeddingExtractor"};
  ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace VoxLattice
