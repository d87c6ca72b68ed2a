/*
 * Checks that every file a repository requires exists under the given directory, then loads each
 * requested model with one shared configuration. Progress is reported in two halves: 0.5 once the
 * files are found, 0.5 + 0.5 * i / n before model i, and 1.0 after the last. A missing required
 * file throws AsrModelsError::modelNotFound. A requested model that is missing, not a directory or
 * lacks coremldata.bin throws std::runtime_error.
 */
#include "speech/asr/internal/ModelStore.h"

#include <stdexcept>
#include <system_error>

#include "platform/ml/MLModel.h"
#include "speech/asr/AsrModelsError.h"
#include "speech/foundation/AppLogger.h"
#include "speech/foundation/ModelNames.h"
#include "speech/foundation/SystemInfo.h"

namespace VoxLattice::internal {

namespace fs = std::filesystem;

std::map<std::string, AsrModels::ModelPtr> loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                                      const fs::path& directory,
                                                      platform::ml::MLComputeUnits computeUnits,
                                                      const std::optional<std::string>& variant,
                                                      const AsrModels::ProgressHandler& progressHandler) {
  static const AppLogger logger("DownloadUtils");
  SystemInfo::logOnce(logger);
  auto report = [&](double fraction, AsrModels::LoadPhase::Kind kind, const std::string& modelName) {
    // Without a handler every report call does nothing.
    if (!progressHandler) return;
    AsrModels::LoadProgress progress;
    progress.fractionCompleted = fraction;
    progress.phase.kind = kind;
    progress.phase.modelName = modelName;
    progressHandler(progress);
  };

  const fs::path repositoryFolder = directory / folderName(repo);
  std::optional<std::string_view> variantView;
  // The view refers into variant, which outlives the loop that reads it.
  if (variant) variantView = *variant;
  for (const std::string& name : ModelNames::getRequiredModelNames(repo, variantView)) {
    // The error_code overloads keep the filesystem checks from throwing; a path that cannot be
    // examined counts as missing.
    std::error_code error;
    if (!fs::exists(repositoryFolder / name, error)) {
      logger.info("Models not found in cache at " + repositoryFolder.string());
      throw AsrModelsError::modelNotFound(name, repositoryFolder / name);
    }
  }
  logger.info("Found " + folderName(repo) + " locally, no download needed");
  // The first half of the progress range is filled at once, since the files are already present.
  report(0.5, AsrModels::LoadPhase::Kind::downloading, "");

  platform::ml::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  configuration.allowLowPrecisionAccumulationOnGPU = true;

  std::map<std::string, AsrModels::ModelPtr> models;
  const double n = static_cast<double>(modelNames.size());
  for (std::size_t i = 0; i < modelNames.size(); ++i) {
    const std::string& name = modelNames[i];
    const fs::path modelPath = repositoryFolder / name;
    std::error_code error;
    if (!fs::exists(modelPath, error)) throw std::runtime_error("Model file not found: " + name);
    if (!fs::is_directory(modelPath, error)) throw std::runtime_error("Model path is not a directory: " + name);
    if (!fs::exists(modelPath / "coremldata.bin", error)) {
      logger.error("Missing coremldata.bin in " + name);
      throw std::runtime_error("Missing coremldata.bin in model: " + name);
    }
    // Reported before each load, so the fraction counts finished models. With four models the
    // reports are 0.5, 0.625, 0.75, 0.875, then 1.0 after the loop.
    report(0.5 + 0.5 * static_cast<double>(i) / n, AsrModels::LoadPhase::Kind::compiling, name);
    // A name listed twice is loaded again and replaces its earlier entry.
    models[name] = platform::ml::MLModel::load(modelPath, configuration);
  }
  report(1.0, AsrModels::LoadPhase::Kind::compiling, "");
  return models;
}

}  // namespace VoxLattice::internal
