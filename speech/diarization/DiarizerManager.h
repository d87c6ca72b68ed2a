#pragma once
// The chunked diarizer: cuts 16 kHz audio into fixed chunks (10 s by default), finds
// up to three local speakers per frame with the segmentation model, embeds each local
// speaker from the frames where it speaks alone, assigns the embedding to a speaker of
// a database that lives across chunks and calls, and reports timed segments.
//
//   DiarizerManager diarizer;                       // DiarizerConfig defaults
//   diarizer.initialize(DiarizerModels::load(folder));
//   DiarizationResult result = diarizer.performCompleteDiarization(samples);
//   for (const auto& s : result.segments) ...      // s.speakerId "1", "2", ...
//
// Not synchronised: one caller at a time. Runs on the caller's thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "speech/diarization/AudioValidation.h"
#include "speech/diarization/DiarizationResult.h"
#include "speech/diarization/DiarizerConfig.h"
#include "speech/diarization/DiarizerModels.h"
#include "speech/diarization/EmbeddingExtractor.h"
#include "speech/diarization/SegmentationProcessor.h"
#include "speech/diarization/SpeakerManager.h"
#include "speech/foundation/ANEMemoryOptimizer.h"
#include "speech/foundation/AppLogger.h"

namespace VoxLattice {

class DiarizerManager {
 public:
  // The models' fixed input: 10 s of 16 kHz audio.
  static constexpr std::int64_t kModelInputSamples = 160000;
  static constexpr std::int64_t kSampleRate = 16000;
  // One segmentation frame: 270 samples at 16 kHz.
  static constexpr double kFrameStepSeconds = 0.016875;

  explicit DiarizerManager(DiarizerConfig config = DiarizerConfig());

  bool isAvailable() const { return models_.has_value(); }
  std::shared_ptr<const platform::ml::MLModel> segmentationModel() const;

  void initialize(DiarizerModels models);
  // Drops the models; the embedding extractor and the speaker database stay.
  void cleanup();
  // Seeds the speaker database (clashing ids keep the stored speaker).
  void initializeKnownSpeakers(const std::vector<Speaker>& speakers);

  // One utterance's 256-value embedding. Throws DiarizerError: notInitialized,
  // processingFailed, embeddingExtractionFailed.
  std::vector<float> extractSpeakerEmbedding(std::span<const float> samples);

  // Diarizes the samples chunk by chunk; every time is offset by `atTime` seconds.
  // Throws DiarizerError::notInitialized without models, processingFailed for a rate
  // other than 16 kHz, a chunk longer than the models take or a chunk step of zero or
  // less; model errors propagate (speakers made by earlier chunks stay).
  DiarizationResult performCompleteDiarization(std::span<const float> samples, std::int64_t sampleRate = kSampleRate,
                                               double atTime = 0);

  AudioValidationResult validateAudio(std::span<const float> samples) const {
    return AudioValidation::validateAudio(samples);
  }
  bool validateEmbedding(std::span<const float> embedding) const {
    return AudioValidation::validateEmbedding(embedding);
  }

  const SegmentationProcessor& segmentationProcessor() const { return segmentationProcessor_; }
  // Shared by reference; replaceable (null: none).
  const std::shared_ptr<const EmbeddingExtractor>& embeddingExtractor() const { return embeddingExtractor_; }
  void setEmbeddingExtractor(std::shared_ptr<const EmbeddingExtractor> extractor) {
    embeddingExtractor_ = std::move(extractor);
  }
  SpeakerManager speakerManager;

 private:
  struct ChunkTimings {
    double segmentation = 0;
    double embedding = 0;
    double clustering = 0;
  };
  struct ChunkResult {
    std::vector<TimedSpeakerSegment> segments;
    ChunkTimings timings;
  };

  ChunkResult processChunk(std::span<const float> chunk, double chunkOffset, std::int64_t chunkSize,
                           std::vector<float>& buffer);
  std::vector<TimedSpeakerSegment> timedSegments(const DecodedSegmentation& segmentation, double windowStart,
                                                 const std::vector<std::vector<float>>& embeddings,
                                                 const std::vector<std::string>& speakerIds,
                                                 const std::vector<float>& activities) const;

  AppLogger logger_{"Diarizer"};
  DiarizerConfig config_;
  std::optional<DiarizerModels> models_;
  SegmentationProcessor segmentationProcessor_;
  std::shared_ptr<const EmbeddingExtractor> embeddingExtractor_;
};

}  // namespace VoxLattice
