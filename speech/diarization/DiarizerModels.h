#pragma once
// The chunked diarizer's two models: a speaker-segmentation model that scores every
// frame of a 10 s chunk of 16 kHz audio against seven powerset classes of up to three
// local speakers, and a speaker-embedding model that turns the same chunk and a
// per-frame activity mask into a 256-value speaker embedding.
//
//   auto models = DiarizerModels::downloadIfNeeded();   // through the model store
//   auto local = DiarizerModels::load(folder / ModelNames::Diarizer::segmentationFile,
//                                     folder / ModelNames::Diarizer::embeddingFile);
//   DiarizerManager diarizer;
//   diarizer.initialize(models);
//
// Model contracts (32-bit floats, row-major):
//   segmentation  "audio" [1, 1, N] samples          -> "segments" [1, F, 7] class scores
//   embedding     "waveform" [3, 160000], "mask" [3, M] -> "embedding": 256 values for row 0

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/ml/MLModel.h"
#include "speech/foundation/DownloadUtils.h"

namespace VoxLattice {

struct DiarizerModels {
  std::shared_ptr<const platform::ml::MLModel> segmentationModel;
  std::shared_ptr<const platform::ml::MLModel> embeddingModel;
  double compilationDuration = 0;  // seconds spent obtaining both models

  // The two compiled model folder names a diarizer model folder holds
  // (ModelNames::Diarizer::requiredModels()).
  static const std::set<std::string>& requiredModelNames();

  // Loads both models from their folders; a load error (platform::ml::MLError)
  // propagates unchanged and nothing on disk is touched.
  static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                             const std::filesystem::path& localEmbeddingModel,
                             const std::optional<platform::ml::MLModelConfiguration>& configuration = std::nullopt);
  // Loads both models through the model store, downloading what the cache lacks. The
  // store keeps the repository in `<parent of directory>/speaker-diarization` (directory:
  // defaultModelsDirectory() when absent), whatever the directory's own name; of the
  // configuration (default: defaultConfiguration()) only the compute units reach the
  // models. A damaged cache is deleted and fetched once more. The handler receives the
  // store's progress sequence. Errors of the store (hub, network, file system, model
  // loading) pass through; DiarizerError::modelDownloadFailed when a model is missing
  // from what the store loaded.
  static DiarizerModels download(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                 const std::optional<platform::ml::MLModelConfiguration>& configuration = std::nullopt,
                                 const DownloadUtils::ProgressHandler& progressHandler = {});
  // The same as download: the store fetches only what is missing.
  static DiarizerModels downloadIfNeeded(
      const std::optional<std::filesystem::path>& directory = std::nullopt,
      const std::optional<platform::ml::MLModelConfiguration>& configuration = std::nullopt,
      const DownloadUtils::ProgressHandler& progressHandler = {});
  // The same as download, with the directory defaulting to defaultModelsDirectory().
  static DiarizerModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                             const std::optional<platform::ml::MLModelConfiguration>& configuration = std::nullopt,
                             const DownloadUtils::ProgressHandler& progressHandler = {});

  // The diarizer repository's folder in the package's model store.
  static std::filesystem::path defaultModelsDirectory();
  // Low-precision accumulation allowed; compute units cpuAndNeuralEngine when the
  // environment has a variable named CI (whatever its value), otherwise all.
  static platform::ml::MLModelConfiguration defaultConfiguration();
};

}  // namespace VoxLattice
