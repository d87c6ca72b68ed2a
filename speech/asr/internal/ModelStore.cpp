#include "speech/asr/internal/ModelStore.h"

#include "speech/foundation/DownloadUtils.h"

namespace VoxLattice::internal {

std::map<std::string, AsrModels::ModelPtr> loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                                      const std::filesystem::path& directory,
                                                      platform::ml::MLComputeUnits computeUnits,
                                                      const std::optional<std::string>& variant,
                                                      const AsrModels::ProgressHandler& progressHandler) {
  std::optional<std::string_view> variantView;
  if (variant) variantView = *variant;
  DownloadUtils::ProgressHandler handler;
  if (progressHandler)
    handler = [&progressHandler](const DownloadUtils::DownloadProgress& p) {
      AsrModels::LoadProgress progress;
      progress.fractionCompleted = p.fractionCompleted;
      progress.phase.kind = static_cast<AsrModels::LoadPhase::Kind>(p.phase.kind);
      progress.phase.completedFiles = p.phase.completedFiles;
      progress.phase.totalFiles = p.phase.totalFiles;
      progress.phase.modelName = p.phase.modelName;
      progressHandler(progress);
    };
  return DownloadUtils::loadModels(repo, modelNames, directory, computeUnits, variantView, handler);
}

}  // namespace VoxLattice::internal
