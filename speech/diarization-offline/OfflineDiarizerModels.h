#pragma once
// The loaded model set of whole-file diarization: segmentation, FBANK features, speaker
// embedding and PLDA projection, and the PLDA psi vector from "plda-parameters.json".
//
//   auto models = OfflineDiarizerModels::load();        // the default model store
//   PLDATransform plda(models.pldaRhoModel, models.pldaPsi);
//
// Models come from the diarizer repository (variant "offline") through the model store,
// which downloads what is missing and reloads once after removing a damaged cache.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ml/MLModel.h"
#include "speech/foundation/DownloadUtils.h"

namespace VoxLattice {

struct OfflineDiarizerModels {
  std::shared_ptr<const platform::ml::MLModel> segmentationModel;  // "Segmentation.mlmodelc"
  std::shared_ptr<const platform::ml::MLModel> fbankModel;         // "FBank.mlmodelc", CPU only
  std::shared_ptr<const platform::ml::MLModel> embeddingModel;     // "Embedding.mlmodelc"
  std::shared_ptr<const platform::ml::MLModel> pldaRhoModel;       // "PldaRho.mlmodelc"
  std::vector<double> pldaPsi;
  double compilationDuration = 0.0;  // seconds the whole load took

  // The base folder of the local model store.
  static std::filesystem::path defaultModelsDirectory();

  // Loads the four models (and downloads them when missing) below `from` (the default
  // store when absent) and reads psi. Throws OfflineDiarizationError::modelNotLoaded
  // (a model missing after the load) or processingFailed (the parameter file), and the
  // store's and runtime's own errors.
  static OfflineDiarizerModels load(const std::optional<std::filesystem::path>& from = std::nullopt,
                                    const DownloadUtils::ProgressHandler& progressHandler = {});

  // psi from the first of "plda-parameters.json" and the same in "speaker-diarization/",
  // "speaker-diarization-coreml/" and "speaker-diarization-offline/" below `base`: the
  // Base64 little-endian 32-bit floats of tensors.psi.data_base64.
  static std::vector<double> loadPLDAPsi(const std::filesystem::path& base);
};

}  // namespace VoxLattice
