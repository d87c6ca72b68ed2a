/*
 * Works out the cache root and makes sure the Supertonic-3 repository is present under it. If any
 * required file is missing, the whole repository is downloaded into the root. The path returned is
 * the repository folder, whether it was found or downloaded.
 */
#include "speech/tts/voices/supertonic/Supertonic3ResourceDownloader.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "speech/foundation/AppLogger.h"
#include "speech/foundation/ModelNames.h"
#include "speech/foundation/Repo.h"
#include "speech/tts/voices/supertonic/Supertonic3Error.h"

namespace VoxLattice {
namespace {

// The logger is created on first call, so it exists whenever this file's functions run, whatever
// the static initialisation order.
const AppLogger& logger() {
  static const AppLogger instance("Supertonic3ResourceDownloader");
  return instance;
}

}  // namespace

std::filesystem::path Supertonic3ResourceDownloader::defaultCacheRoot() {
  std::filesystem::path home;
  // A set, non-empty HOME wins, and the password database is the fallback. If both fail, home
  // stays empty and the result is the relative path ".cache/voxlattice/Models".
  if (const char* value = std::getenv("HOME"); value != nullptr && value[0] != '\0') {
    home = value;
  } else if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    home = entry->pw_dir;
  }
  return home / ".cache" / "voxlattice" / "Models";
}

std::filesystem::path Supertonic3ResourceDownloader::ensureModels(
    const std::optional<std::filesystem::path>& directory, const DownloadUtils::ProgressHandler& progressHandler) {
  std::filesystem::path root;
  if (directory) {
    root = *directory;
  } else {
    root = defaultCacheRoot();
    // Only the default root is created here. A directory supplied by the caller is used as given.
    std::filesystem::create_directories(root);
  }
  const std::filesystem::path repo = root / folderName(Repo::supertonic3);
  bool complete = true;
  for (const std::string& name : ModelNames::Supertonic3::requiredFiles()) {
    // Every required file must exist. After the first missing one the && skips the remaining
    // checks, and a single missing file triggers a full download.
    complete = complete && std::filesystem::exists(repo / name);
  }
  if (complete) {
    logger().info("Supertonic-3 assets found in cache at " + repo.string());
    return repo;
  }
  logger().info("Downloading Supertonic-3 CoreML assets from HuggingFace\u2026");
  try {
    DownloadUtils::downloadRepo(Repo::supertonic3, root, std::nullopt, progressHandler);
  } catch (const std::exception& error) {
    // Any download error, including an error reply from the hub, is rethrown as downloadFailed
    // with the original message.
    throw Supertonic3Error::downloadFailed(error.what());
  }
  // The repository path is returned without checking the files again after the download.
  return repo;
}

}  // namespace VoxLattice
