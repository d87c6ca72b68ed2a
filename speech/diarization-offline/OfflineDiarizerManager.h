#pragma once
// Whole-file diarization: who spoke when in a recording. Segmentation and embedding
// extraction run at the same time on two threads, joined by a chunk channel; then the
// warm start, speaker-count bounds, VBx, centroids and assignment, reconstruction and,
// when configured, the embedding export.
//
//   OfflineDiarizerManager manager(OfflineDiarizerConfig().withSpeakers(std::int64_t{2}));
//   manager.prepareModels();                               // load (and fetch) the model set
//   DiarizationResult result = manager.process(samples);   // 16 kHz mono
//   for (const auto& turn : result.segments) use(turn.speakerId, turn.startTimeSeconds);
//
// One manager serves one caller at a time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "speech/diarization-offline/OfflineDiarizerConfig.h"
#include "speech/diarization-offline/OfflineDiarizerModels.h"
#include "speech/diarization/DiarizationResult.h"
#include "speech/foundation/AppLogger.h"
#include "speech/foundation/AudioSampleSource.h"

namespace VoxLattice {

class OfflineDiarizerManager {
 public:
  // (chunks done, total chunks), from the segmentation thread.
  using ProgressCallback = std::function<void(std::int64_t, std::int64_t)>;

  explicit OfflineDiarizerManager(OfflineDiarizerConfig config = {});

  // Uses an already loaded set; nothing is warmed up.
  void initialize(OfflineDiarizerModels models);
  // Loads the set below `directory` (the default store when absent) and warms it up;
  // does nothing when models are present, unless `forceRedownload` (which deletes the
  // cached folder first). A load that fails on damaged cached files is retried once after
  // deleting the folder; other failures (the network, say) leave the cache alone.
  void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                     bool forceRedownload = false);
  bool hasModels() const { return models_.has_value(); }

  // Samples at config.segmentation.sampleRate, taken as they are.
  DiarizationResult process(std::span<const float> audio, const ProgressCallback& progressCallback = {});
  // An audio file, converted to a temporary sample file that is removed afterwards.
  DiarizationResult process(const std::filesystem::path& audioFile, const ProgressCallback& progressCallback = {});
  // Any sample source. Throws the configuration's validation error,
  // OfflineDiarizationError (modelNotLoaded, noSpeechDetected, processingFailed when no
  // embedding is finite, exportFailed when the export folder does not exist) and every
  // stage's own error unchanged. A failed final export write is logged, not thrown. When
  // embedding extraction fails, segmentation stops at its next window.
  DiarizationResult process(const AudioSampleSource& audioSource, double audioLoadingSeconds,
                            const ProgressCallback& progressCallback = {});

 private:
  void prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const;
  void prewarmSegmentationModel(const platform::ml::MLModel& model) const;
  void prewarmEmbeddingStack(const OfflineDiarizerModels& models) const;
  void purgeDiarizerRepo(const std::filesystem::path& base) const;
  OfflineDiarizerModels loadAndWarm(const std::filesystem::path& base);

  AppLogger logger_{"OfflineDiarizer"};
  OfflineDiarizerConfig config_;
  std::optional<OfflineDiarizerModels> models_;
};

}  // namespace VoxLattice
