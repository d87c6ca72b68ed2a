// Cached model loading: the model store's side of DownloadUtils.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "platform/ml/MLError.h"
#include "speech/foundation/DownloadUtils.h"
#include "speech/foundation/MLModelConfigurationUtils.h"
#include "speech/foundation/SystemInfo.h"
#include "speech/foundation/internal/RepoFolderLock.h"

namespace VoxLattice {
namespace fs = std::filesystem;

namespace {

// Whether a failed attempt means the cached files themselves are damaged, so that
// deleting and fetching them again can help. Failures of the network, the hub or the
// file system say nothing about the files: an offline machine keeps its cache.
bool isDamagedCache(const std::exception_ptr& error) {
  // Rethrowing the stored exception lets the catch clauses sort it by type. ModelFileError is the
  // clearest sign of damaged files.
  try {
    std::rethrow_exception(error);
  } catch (const DownloadUtils::ModelFileError&) {
    return true;
  } catch (const platform::ml::MLError& mlError) {
    // A folder compiled for another runtime (no graph), or a graph using what this
    // runtime does not run, stays so however often it is fetched.
    return mlError.kind() != platform::ml::MLError::Kind::unsupportedModel &&
           mlError.kind() != platform::ml::MLError::Kind::missingGraph;
  } catch (...) {
    // Every other failure, including network, hub and file-system errors, leaves the cache in
    // place.
    return false;
  }
}

// Builds the text for the log; an exception not derived from std::exception gets fixed wording.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Does nothing without a handler. The phase is taken by value and moved into the progress value.
void report(const DownloadUtils::ProgressHandler& handler, double fraction, DownloadUtils::DownloadPhase phase) {
  if (handler) handler(DownloadUtils::DownloadProgress{fraction, std::move(phase)});
}

}  // namespace

DownloadUtils::LoadedModels DownloadUtils::loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                                      const fs::path& directory,
                                                      platform::ml::MLComputeUnits computeUnits,
                                                      std::optional<std::string_view> variant,
                                                      const ProgressHandler& progressHandler) {
  // Resolves the Repo and optional variant to a HubRepository and hands it to the overload below.
  return loadModels(HubRepository::of(repo, variant), modelNames, directory, computeUnits, progressHandler);
}

// Loads once while holding the folder lock. Only when the failure marks the cache as damaged does
// it delete the folder and try once more; an error from that second attempt propagates unchanged.
DownloadUtils::LoadedModels DownloadUtils::loadModels(const HubRepository& repo,
                                                      const std::vector<std::string>& modelNames,
                                                      const fs::path& directory,
                                                      platform::ml::MLComputeUnits computeUnits,
                                                      const ProgressHandler& progressHandler) {
  SystemInfo::logOnce(logger());
  const fs::path repoFolder = directory / repo.folderName;
  // One load or download of this folder at a time, in this process and in others.
  const internal::RepoFolderLock lock(repoFolder, logger());

  std::exception_ptr firstError;
  try {
    // A successful first attempt returns straight from here, and the lock is released on return.
    return loadModelsOnce(repo, modelNames, directory, computeUnits, progressHandler);
  } catch (...) {
    firstError = std::current_exception();
  }
  logger().warning("First load failed: " + describe(firstError));
  if (!isDamagedCache(firstError)) {
    logger().info("Keeping the cache at " + repoFolder.string() + ": the failure is not in its files");
    // The original exception is rethrown with its type intact, and no files are touched.
    std::rethrow_exception(firstError);
  }

  logger().info("Deleting cache and re-downloading\u2026");
  std::error_code error;
  // The existence check comes before the removal, so only a folder that really existed is logged
  // as deleted. symlink_status also counts a broken link. Passing error_code keeps both calls from
  // throwing.
  const bool existed = fs::exists(fs::symlink_status(repoFolder, error));
  fs::remove_all(repoFolder, error);
  if (!error) {
    if (existed) logger().info("Successfully deleted corrupted cache at " + repoFolder.string());
  } else {
    logger().warning("Failed to delete cache: " + error.message());
    logger().info("Will attempt to overwrite during re-download");
  }
  // The retry runs even when deletion failed, and it is still under the lock, which lives until
  // this function returns.
  return loadModelsOnce(repo, modelNames, directory, computeUnits, progressHandler);
}

// Ensures the directory exists, downloads the repository if any required name is missing, and then
// checks and loads each requested model. Progress stays at or below 0.5 up to the point of
// loading, then rises by 0.5 / n per model before a final 1.0; for n = 2 that is 0.5, 0.75 and
// 1.0.
DownloadUtils::LoadedModels DownloadUtils::loadModelsOnce(const HubRepository& repo,
                                                          const std::vector<std::string>& modelNames,
                                                          const fs::path& directory,
                                                          platform::ml::MLComputeUnits computeUnits,
                                                          const ProgressHandler& progressHandler) {
  SystemInfo::logOnce(logger());
  fs::create_directories(directory);
  const fs::path repoFolder = directory / repo.folderName;

  bool complete = true;
  for (const std::string& name : repo.requiredNames) {
    std::error_code error;
    // If the status lookup fails, the error leaves exists false, so the name counts as missing and
    // triggers a download.
    if (!fs::exists(fs::symlink_status(repoFolder / name, error))) {
      complete = false;
      break;
    }
  }
  if (!complete) {
    logger().info("Models not found in cache at " + repoFolder.string());
    downloadRepoLocked(repo, directory, progressHandler);
  } else {
    logger().info("Found " + repo.folderName + " locally, no download needed");
    report(progressHandler, 0.5, DownloadPhase::downloading(0, 0));
  }

  const platform::ml::MLModelConfiguration configuration =
      MLModelConfigurationUtils::defaultConfiguration(computeUnits);
  LoadedModels models;
  const std::size_t n = modelNames.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& name = modelNames[i];
    const fs::path modelPath = repoFolder / name;
    std::error_code error;
    // Unlike the check above, fs::status follows links. A path it cannot read is reported as
    // fileNoSuchFile, one of the errors isDamagedCache treats as damaged.
    const fs::file_status status = fs::status(modelPath, error);
    if (!fs::exists(status)) {
      throw ModelFileError(ModelFileError::Kind::fileNoSuchFile, modelPath, "Model file not found: " + name);
    }
    if (!fs::is_directory(status)) {
      throw ModelFileError(ModelFileError::Kind::fileReadCorruptFile, modelPath,
                           "Model path is not a directory: " + name);
    }
    // A model folder without coremldata.bin is treated as corrupt, so loadModels deletes the
    // folder and downloads it again.
    const fs::path coreData = modelPath / "coremldata.bin";
    if (!fs::exists(fs::status(coreData, error))) {
      logger().error("Missing coremldata.bin in " + name);
      throw ModelFileError(ModelFileError::Kind::fileReadCorruptFile, coreData,
                           "Missing coremldata.bin in model: " + name);
    }

    // This line runs only inside the loop, so n is at least 1 and the division is safe. An empty
    // name list reports only the final 1.0 and returns no models.
    report(progressHandler, 0.5 + 0.5 * static_cast<double>(i) / static_cast<double>(n),
           DownloadPhase::compiling(name));
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<const platform::ml::MLModel> model = platform::ml::MLModel::load(modelPath, configuration);
    const double milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    models[name] = std::move(model);
    char elapsed[64];
    std::snprintf(elapsed, sizeof elapsed, "%.2f", milliseconds);
    logger().info("Compiled model " + name + " in " + elapsed + " ms :: " + SystemInfo::summary());
  }
  report(progressHandler, 1.0, DownloadPhase::compiling(""));
  return models;
}

void DownloadUtils::clearModelCache(Repo repo, const fs::path& directory) {
  // The folder lock is taken before deleting, so clearing waits for any load in progress. Every
  // exception is swallowed.
  try {
    const fs::path repoFolder = directory / folderName(repo);
    const internal::RepoFolderLock lock(repoFolder, logger());
    std::error_code ignored;
    fs::remove_all(repoFolder, ignored);
  } catch (const std::exception&) {
    // Clearing is best effort: a folder that cannot be locked or deleted stays.
  }
}

// Removes the default models directory, and also $HOME/.cache/voxlattice/Models when HOME is set
// and not empty. It takes no folder locks and ignores removal errors.
void DownloadUtils::clearAllModelCaches() {
  std::error_code ignored;
  fs::remove_all(MLModelConfigurationUtils::defaultModelsDirectory(), ignored);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    fs::remove_all(fs::path(home) / ".cache" / "voxlattice" / "Models", ignored);
  }
  logger().info("All model caches cleared");
}

}  // namespace VoxLattice
