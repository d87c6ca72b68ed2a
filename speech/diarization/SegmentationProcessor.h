#pragma once
// Runs the segmentation model on one chunk and decodes its powerset scores into 0/1
// activities of three local speaker slots per frame.
//
//   SegmentationProcessor processor;
//   auto [segments, outputs] = processor.getSegments(chunk, *models.segmentationModel, 160000);
//   segments[0][f][s];  // 1 when slot s speaks in frame f
//
// Powerset classes: 0 none, 1 slot 0, 2 slot 1, 3 slot 2, 4 slots 0+1, 5 slots 0+2,
// 6 slots 1+2. The arg-max over a frame's scores is the class (lowest on ties).

#include <cstdint>
#include <span>
#include <vector>

#include "platform/ml/MLModel.h"
#include "speech/foundation/ANEMemoryOptimizer.h"
#include "speech/foundation/AppLogger.h"

namespace VoxLattice {

// [batch][frame][slot], values 0 or 1.
using DecodedSegmentation = std::vector<std::vector<std::vector<float>>>;

struct ChunkSegmentation {
  DecodedSegmentation segments;
  platform::ml::MLDictionaryFeatureProvider featureProvider;  // the model's raw outputs
};

class SegmentationProcessor {
 public:
  static constexpr std::int64_t kPowersetClasses = 7;
  static constexpr std::int64_t kSpeakerSlots = 3;

  SegmentationProcessor() = default;

  // The first min(chunk length, chunkSize) samples feed input "audio" [1, 1, chunkSize]
  // (zero-padded). Throws DiarizerError::processingFailed when "segments" is missing,
  // has no frame, is not [batch, frames, classes], or names a class beyond 6;
  // model errors propagate.
  ChunkSegmentation getSegments(std::span<const float> audioChunk, const platform::ml::MLModel& segmentationModel,
                                std::int64_t chunkSize) const;

  // The slot activities of one frame's scores.
  static std::vector<float> decodeFrame(std::span<const float> scores);

 private:
  AppLogger logger_{"Segmentation"};
  ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace VoxLattice
