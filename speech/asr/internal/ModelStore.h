#pragma once
// The model store as the Parakeet model set uses it: DownloadUtils::loadModels (download
// of an incomplete repository, checked loading, one delete-and-retry of damaged files),
// with its progress passed on in the model set's own record.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/MLModelConfiguration.h"
#include "speech/asr/AsrModels.h"
#include "speech/foundation/Repo.h"

namespace VoxLattice::internal {

std::map<std::string, AsrModels::ModelPtr> loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                                      const std::filesystem::path& directory,
                                                      platform::ml::MLComputeUnits computeUnits,
                                                      const std::optional<std::string>& variant,
                                                      const AsrModels::ProgressHandler& progressHandler);

}  // namespace VoxLattice::internal
