#pragma once
// The model store as the Parakeet model set uses it: load named compiled models of one
// repository from `<root>/<folderName(repo)>`, reporting progress the way the store does.
//
// This is the local half of the store's cached loading: it checks that the repository's
// required files exist and loads the requested models, but it neither downloads a missing
// repository nor deletes and retries (there is no download to refill what it would
// delete). An incomplete repository is AsrModelsError::modelNotFound naming the first
// missing file. Once the package's model store (DownloadUtils) is available this becomes
// a call of DownloadUtils::loadModels with the same arguments.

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
