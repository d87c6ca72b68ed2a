/*
 * Obtains the diarizer's segmentation and embedding models either from two local model folders or
 * through the model store. Both paths fall back to defaultConfiguration() when no configuration is
 * given. Both record in compilationDuration the wall time spent obtaining the two models, measured
 * with a steady clock. The directory-based load and downloadIfNeeded both end in download, which
 * checks that the store returned both required models.
 */
#include "speech/diarization/DiarizerModels.h"

#include <chrono>
#include <cstdlib>

#include "speech/foundation/AppLogger.h"
#include "speech/foundation/DiarizerError.h"
#include "speech/foundation/MLModelConfigurationUtils.h"
#include "speech/foundation/ModelNames.h"
#include "speech/foundation/Repo.h"
#include "speech/foundation/SystemInfo.h"

namespace VoxLattice {

const std::set<std::string>& DiarizerModels::requiredModelNames() { return ModelNames::Diarizer::requiredModels(); }

DiarizerModels DiarizerModels::load(const std::filesystem::path& localSegmentationModel,
                                    const std::filesystem::path& localEmbeddingModel,
                                    const std::optional<platform::ml::MLModelConfiguration>& configuration) {
  const AppLogger logger("DiarizerModels");
  logger.info("Loading predownloaded models");
  // value_or evaluates its argument first, so defaultConfiguration() runs even when a
  // configuration is passed.
  const auto config = configuration.value_or(defaultConfiguration());
  const auto start = std::chrono::steady_clock::now();
  DiarizerModels models;
  // The segmentation model loads first; if it throws, the embedding model is never loaded and the
  // error propagates.
  models.segmentationModel = platform::ml::MLModel::load(localSegmentationModel, config);
  models.embeddingModel = platform::ml::MLModel::load(localEmbeddingModel, config);
  models.compilationDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return models;
}

DiarizerModels DiarizerModels::download(const std::optional<std::filesystem::path>& directory,
                                        const std::optional<platform::ml::MLModelConfiguration>& configuration,
                                        const DownloadUtils::ProgressHandler& progressHandler) {
  const AppLogger logger("DiarizerModels");
  logger.info("Checking for diarizer models...");
  const auto start = std::chrono::steady_clock::now();
  const std::filesystem::path folder = directory.value_or(defaultModelsDirectory());
  const auto config = configuration.value_or(defaultConfiguration());
  SystemInfo::logOnce(logger);
  const auto& names = requiredModelNames();
  const auto loaded =
      DownloadUtils::loadModels(Repo::diarizer, std::vector<std::string>(names.begin(), names.end()),
                                folder.parent_path(), config.computeUnits, std::nullopt, progressHandler);
  const auto segmentation = loaded.find(std::string(ModelNames::Diarizer::segmentationFile));
  const auto embedding = loaded.find(std::string(ModelNames::Diarizer::embeddingFile));
  // Either model missing from the returned map, or present with a null pointer, fails the whole
  // download.
  if (segmentation == loaded.end() || !segmentation->second || embedding == loaded.end() || !embedding->second) {
    throw DiarizerError::modelDownloadFailed();
  }
  DiarizerModels models;
  models.segmentationModel = segmentation->second;
  models.embeddingModel = embedding->second;
  // This duration includes any download time, not only loading.
  models.compilationDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return models;
}

DiarizerModels DiarizerModels::downloadIfNeeded(const std::optional<std::filesystem::path>& directory,
                                                const std::optional<platform::ml::MLModelConfiguration>& configuration,
                                                const DownloadUtils::ProgressHandler& progressHandler) {
  return download(directory, configuration, progressHandler);
}

DiarizerModels DiarizerModels::load(const std::optional<std::filesystem::path>& directory,
                                    const std::optional<platform::ml::MLModelConfiguration>& configuration,
                                    const DownloadUtils::ProgressHandler& progressHandler) {
  // The default is applied here, so download's own fallback never triggers; the result is the same
  // either way.
  return download(directory.value_or(defaultModelsDirectory()), configuration, progressHandler);
}

std::filesystem::path DiarizerModels::defaultModelsDirectory() {
  return MLModelConfigurationUtils::defaultModelsDirectory(folderName(Repo::diarizer));
}

platform::ml::MLModelConfiguration DiarizerModels::defaultConfiguration() {
  // getenv returns non-null whenever CI is set, even to an empty value, which selects
  // cpuAndNeuralEngine.
  const auto units = std::getenv("CI") != nullptr ? platform::ml::MLComputeUnits::cpuAndNeuralEngine
                                                  : platform::ml::MLComputeUnits::all;
  return MLModelConfigurationUtils::defaultConfiguration(units);
}

}  // namespace VoxLattice
