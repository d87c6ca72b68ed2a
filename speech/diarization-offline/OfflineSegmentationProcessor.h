#pragma once
// The segmentation model over a whole recording: overlapping windows (W samples every S),
// sent 32 at a time, each frame's powerset scores turned into log-probabilities and 0/1
// activities of three window-local speakers.
//
//   OfflineSegmentationProcessor processor;
//   SegmentationOutput out = processor.process(source, *model, config, [&](const SegmentationChunk& chunk) {
//     queue.push(chunk);                       // each window as soon as it is decoded
//     return SegmentationChunkContinuation::proceed;
//   });
//
// Model: input "audio" float32 [n, 1, W] (n 1...32); output "segments" (else "log_probs",
// else the first multi-array) float32 [n, F, C] or [F, C] for n = 1, one score per
// powerset class and frame. Powerset classes: 0 none, 1-3 speakers 0-2 alone, 4 speakers
// 0+1, 5 0+2, 6 1+2, 7 all three; a frame's winning class (the first of equal maxima)
// decides its speakers.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/ml/MLModel.h"
#include "speech/diarization-offline/OfflineDiarizerConfig.h"
#include "speech/diarization-offline/SegmentationOutput.h"
#include "speech/foundation/ANEMemoryOptimizer.h"
#include "speech/foundation/AppLogger.h"
#include "speech/foundation/AudioSampleSource.h"

namespace VoxLattice {

enum class SegmentationChunkContinuation { proceed = 0, stop = 1 };

class OfflineSegmentationProcessor {
 public:
  using ChunkHandler = std::function<SegmentationChunkContinuation(const SegmentationChunk&)>;

  static constexpr std::int64_t kMaxBatchWindows = 32;
  static constexpr std::int64_t kLocalSpeakers = 3;

  OfflineSegmentationProcessor();

  // ceil(N / S) windows, the last ones zero-padded past the recording's end. The handler,
  // when given, gets every window in order until it answers stop; the result holds all.
  // Throws OfflineDiarizationError: noSpeechDetected for an empty source, processingFailed
  // for a model output that cannot be read (the message names it). Source and model
  // errors pass through.
  SegmentationOutput process(const AudioSampleSource& audioSource, const platform::ml::MLModel& segmentationModel,
                             const OfflineDiarizerConfig& config, const ChunkHandler& chunkHandler = {});

  // "[Profiling] " + message + a line feed on standard error.
  static void emitProfileLog(const std::string& message);

 private:
  void performWarmup(const platform::ml::MLModel& model, std::int64_t windowSamples);

  AppLogger logger_{"OfflineSegmentation"};
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace VoxLattice
