#pragma once
// Makes sure the Supertonic-3 model repository is in the local cache, downloading it from
// the model hub when a required file is missing.
//
//   auto repo = Supertonic3ResourceDownloader::ensureModels(std::nullopt);
//   // ~/.cache/voxlattice/Models/supertonic-3

#include <filesystem>
#include <optional>

#include "speech/foundation/DownloadUtils.h"

namespace VoxLattice {

class Supertonic3ResourceDownloader {
 public:
  Supertonic3ResourceDownloader() = delete;

  // <home>/.cache/voxlattice/Models
  static std::filesystem::path defaultCacheRoot();

  // The repository folder (cache root + "supertonic-3"). Without a cache root the default
  // one is used and created when missing (its file-system error passed on). When one of
  // the six required files is missing the repository is downloaded; a failure is thrown
  // as Supertonic3Error::downloadFailed.
  static std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory,
                                            const DownloadUtils::ProgressHandler& progressHandler = {});
};

}  // namespace VoxLattice
