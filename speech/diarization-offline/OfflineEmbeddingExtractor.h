#pragma once
// Speaker embeddings of every window and local speaker, while segmentation still runs:
// each window's FBANK features (FBANK model, up to 32 windows per batch), one weight mask
// per local speaker active long enough, the embedding model on features plus mask, and
// the PLDA transform of the embeddings in batches.
//
//   OfflineEmbeddingExtractor extractor(fbank, embedding, PLDATransform(rho, psi), config);
//   platform::concurrency::Channel<SegmentationChunk> chunks;   // filled by segmentation
//   std::vector<TimedEmbedding> embeddings = extractor.extractEmbeddings(source, chunks);
//
// Models: FBANK "audio" float32 (its declared shape, W samples) -> "fbank_features";
// embedding "fbank_features" + "weights" (one weight per model frame, 589 by default)
// -> "embedding" (256 values).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/concurrency/Channel.h"
#include "platform/ml/MLModel.h"
#include "speech/diarization-offline/OfflineDiarizerConfig.h"
#include "speech/diarization-offline/PLDATransform.h"
#include "speech/diarization-offline/SegmentationOutput.h"
#include "speech/diarization-offline/TimedEmbedding.h"
#include "speech/foundation/ANEMemoryOptimizer.h"
#include "speech/foundation/AppLogger.h"
#include "speech/foundation/AudioSampleSource.h"

namespace VoxLattice {

class OfflineEmbeddingExtractor {
 public:
  using MLMultiArray = platform::ml::MLMultiArray;
  using MLMultiArrayConstraint = platform::ml::MLMultiArrayConstraint;

  // Checks that the models have the features above; a missing one is logged at error
  // level and thrown as OfflineDiarizationError::processingFailed with the same text.
  OfflineEmbeddingExtractor(std::shared_ptr<const platform::ml::MLModel> fbankModel,
                            std::shared_ptr<const platform::ml::MLModel> embeddingModel, PLDATransform pldaTransform,
                            OfflineDiarizerConfig config);

  // One embedding per (chunk, local speaker) active long enough, in stream order. Ends
  // when the channel does; its error, and errors of the source, models and transform,
  // pass through.
  std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                platform::concurrency::Channel<SegmentationChunk>& segmentationStream);
  // The same over samples in memory and a finished segmentation.
  std::vector<TimedEmbedding> extractEmbeddings(std::span<const float> audio, const SegmentationOutput& segmentation);

  // The model side.
  void performEmbeddingWarmup();
  // A fresh input of fbankInputShape(): the first min(audioSampleCount, length, elements)
  // samples in row-major order, zeros after.
  MLMultiArray prepareFbankInput(const float* chunkPointer, std::int64_t length);
  MLMultiArray prepareWeightsInput(std::span<const float> weights);
  std::vector<MLMultiArray> runFbankBatch(const std::vector<MLMultiArray>& audioArrays) const;
  MLMultiArray runFbankModel(const MLMultiArray& audioArray) const;
  std::vector<float> runEmbeddingModel(const MLMultiArray& fbankFeatures, const MLMultiArray& weightsArray) const;

  // Shape rules for inputs whose declared shape may hold unknown (< 1) entries.
  static std::int64_t resolveElementCount(const std::optional<MLMultiArrayConstraint>& constraint,
                                          std::int64_t fallback);
  static std::int64_t dimensionHint(const MLMultiArrayConstraint& constraint);
  static std::vector<std::int64_t> sanitizedShape(std::span<const std::int64_t> shape,
                                                  std::span<const std::int64_t> fallback);
  static std::vector<std::int64_t> sanitizedShape(const MLMultiArrayConstraint& constraint,
                                                  std::span<const std::int64_t> fallback);
  static void emitProfileLog(const std::string& message);

  std::int64_t audioSampleCount() const { return audioSampleCount_; }
  const std::vector<std::int64_t>& fbankInputShape() const { return fbankInputShape_; }
  std::int64_t weightFrameCount() const { return weightFrameCount_; }
  const std::vector<std::int64_t>& weightInputShape() const { return weightInputShape_; }
  std::int64_t modelBatchLimit() const { return modelBatchLimit_; }

 private:
  struct Run;

  std::shared_ptr<const platform::ml::MLModel> fbankModel_;
  std::shared_ptr<const platform::ml::MLModel> embeddingModel_;
  PLDATransform pldaTransform_;
  OfflineDiarizerConfig config_;
  AppLogger logger_{"OfflineEmbedding"};
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  std::string fbankInputName_ = "audio";
  std::string fbankOutputName_ = "fbank_features";
  std::string fbankFeatureName_ = "fbank_features";
  std::string weightInputName_ = "weights";
  std::string embeddingOutputName_ = "embedding";
  std::int64_t audioSampleCount_ = 1;
  std::vector<std::int64_t> fbankInputShape_;
  std::int64_t weightFrameCount_ = 1;
  std::vector<std::int64_t> weightInputShape_;
  std::int64_t modelBatchLimit_ = 1;
};

}  // namespace VoxLattice
