#include "speech/diarization/DiarizerModels.h"

#include <chrono>
#include <cstdlib>

#include "speech/foundation/AppLogger.h"
#include "speech/foundation/MLModelConfigurationUtils.h"
#include "speech/foundation/ModelNames.h"
#include "speech/foundation/Repo.h"

namespace VoxLattice {

const std::set<std::string>& DiarizerModels::requiredModelNames() { return ModelNames::Diarizer::requiredModels(); }

DiarizerModels DiarizerModels::load(const std::filesystem::path& localSegmentationModel,
                                    const std::filesystem::path& localEmbeddingModel,
                                    const std::optional<platform::ml::MLModelConfiguration>& configuration) {
  const AppLogger logger("DiarizerModels");
  logger.info("Loading predownloaded models");
  const auto config = configuration.value_or(defaultConfiguration());
  const auto start = std::chrono::steady_clock::now();
  DiarizerModels models;
  models.segmentationModel = platform::ml::MLModel::load(localSegmentationModel, config);
  models.embeddingModel = platform::ml::MLModel::load(localEmbeddingModel, config);
  models.compilationDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return models;
}

DiarizerModels DiarizerModels::load(const std::optional<std::filesystem::path>& directory,
                                    const std::optional<platform::ml::MLModelConfiguration>& configuration) {
  const auto folder = directory.value_or(defaultModelsDirectory());
  return load(folder / ModelNames::Diarizer::segmentationFile, folder / ModelNames::Diarizer::embeddingFile,
              configuration);
}

std::filesystem::path DiarizerModels::defaultModelsDirectory() {
  return MLModelConfigurationUtils::defaultModelsDirectory(folderName(Repo::diarizer));
}

platform::ml::MLModelConfiguration DiarizerModels::defaultConfiguration() {
  const auto units = std::getenv("CI") != nullptr ? platform::ml::MLComputeUnits::cpuAndNeuralEngine
                                                  : platform::ml::MLComputeUnits::all;
  return MLModelConfigurationUtils::defaultConfiguration(units);
}

}  // namespace VoxLattice
