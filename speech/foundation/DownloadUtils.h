#pragma once
// The speech package's model store: repository download from the model hub into the
// local model cache, and cached model loading with one recovery.
//
//   auto models = DownloadUtils::loadModels(Repo::vad, {"silero-vad-unified-256ms-v6.0.0.mlmodelc"},
//                                           modelsRoot, platform::ml::MLComputeUnits::cpuOnly);
//
//   DownloadUtils::downloadRepo(Repo::parakeetV3, modelsRoot, "int8", [](const DownloadUtils::DownloadProgress& p) {
//     show(p.fractionCompleted);
//   });
//   // files now under modelsRoot / folderName(Repo::parakeetV3)
//
// A repository download lists the hub repository's tree, keeps the files its
// required models and metadata need, fetches the missing ones (each into a temporary
// name, checked against the listed size, then renamed into place) and checks that
// every required model arrived. Everything that writes one repository folder holds
// that folder's lock ("<folder>.lock"), across threads and processes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "platform/net/HttpSession.h"
#include "platform/net/Url.h"
#include "speech/foundation/AppLogger.h"
#include "speech/foundation/HuggingFaceDownloadError.h"
#include "speech/foundation/Repo.h"

namespace VoxLattice {

class DownloadUtils {
 public:
  DownloadUtils() = delete;

  using HuggingFaceDownloadError = VoxLattice::HuggingFaceDownloadError;

  struct DownloadPhase {
    enum class Kind { listing, downloading, compiling };
    Kind kind = Kind::listing;
    int completedFiles = 0;  // downloading
    int totalFiles = 0;      // downloading
    std::string modelName;   // compiling; empty once every model is loaded

    static DownloadPhase listing() { return {}; }
    static DownloadPhase downloading(int completedFiles, int totalFiles) {
      return {Kind::downloading, completedFiles, totalFiles, {}};
    }
    static DownloadPhase compiling(std::string modelName) { return {Kind::compiling, 0, 0, std::move(modelName)}; }

    bool operator==(const DownloadPhase&) const = default;
  };

  // Overall progress of one load or download, 0.0 to 1.0.
  struct DownloadProgress {
    double fractionCompleted = 0.0;
    DownloadPhase phase;

    bool operator==(const DownloadProgress&) const = default;
  };

  // May run on any thread; during a byte-counted transfer it runs while the caller
  // waits for that transfer.
  using ProgressHandler = std::function<void(const DownloadProgress&)>;

  struct DownloadConfig {
    double timeout = 1800.0;  // seconds

    static DownloadConfig defaults() { return {}; }
    bool operator==(const DownloadConfig&) const = default;
  };

  // Where a repository's files live on the hub and in the cache.
  struct HubRepository {
    std::string remotePath;              // the hub repository, "Org/name"
    std::optional<std::string> subPath;  // the folder inside it that holds the files
    std::string folderName;              // the folder below the models root
    // The names that must be present below the repository folder afterwards.
    std::vector<std::string> requiredNames;

    // The repository's hub path, sub-path and folder, and the required names of
    // ModelNames::getRequiredModelNames for the variant.
    static HubRepository of(Repo repo, std::optional<std::string_view> variant = std::nullopt);
  };

  // A model that is missing from the cache or is no loadable model folder.
  class ModelFileError : public std::runtime_error {
   public:
    enum class Kind { fileNoSuchFile, fileReadCorruptFile };

    ModelFileError(Kind kind, std::filesystem::path path, const std::string& description)
        : std::runtime_error(description), kind_(kind), path_(std::move(path)) {}
    Kind kind() const { return kind_; }
    const std::filesystem::path& path() const { return path_; }

   private:
    Kind kind_;
    std::filesystem::path path_;
  };

  // Loaded models by the names requested.
  using LoadedModels = std::map<std::string, std::shared_ptr<const platform::ml::MLModel>>;

  // Cancelled while waiting between attempts.
  class CancellationError : public std::runtime_error {
   public:
    CancellationError() : std::runtime_error("The download was cancelled.") {}
  };

  // Fetches the repository's missing files into `to` / folderName(repo); the variant
  // chooses the required set (ModelNames::getRequiredModelNames).
  static void downloadRepo(Repo repo, const std::filesystem::path& to,
                           std::optional<std::string_view> variant = std::nullopt,
                           const ProgressHandler& progressHandler = {});
  static void downloadSubdirectory(Repo repo, std::string_view subdirectory, const std::filesystem::path& to,
                                   const ProgressHandler& progressHandler = {});

  // The same for a repository described directly. Throws
  // HuggingFaceDownloadError, ModelRegistry::Error, platform::net::TransportError,
  // std::filesystem::filesystem_error or the JSON parser's error.
  static void downloadRepo(const HubRepository& repo, const std::filesystem::path& to,
                           const ProgressHandler& progressHandler = {});

  // Fetches every file below `subdirectory` of the hub repository into `to` at its
  // full repository path (callers pass the repository's local folder).
  static void downloadSubdirectory(const HubRepository& repo, std::string_view subdirectory,
                                   const std::filesystem::path& to, const ProgressHandler& progressHandler = {});

  // Loads `modelNames` (model folders such as "Encoder.mlmodelc") from
  // `directory` / folderName(repo), downloading the repository first when a name of its
  // required set is missing. When the cached files turn out damaged (a model folder
  // missing, not a folder, without "coremldata.bin", or with a graph file that is
  // missing from disk or malformed), the repository
  // folder is deleted and the whole load runs once more. Other failures (the network,
  // the hub, the file system) are thrown at once and leave the cache as it is. The
  // handler receives one complete progress sequence per attempt:
  //   cache complete   0.5  downloading(0, 0)   | a download's own reports (0.0 to 0.5)
  //   before model i   0.5 + 0.5 i / n          compiling(name)
  //   at the end       1.0                      compiling("")
  static LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                 const std::filesystem::path& directory, platform::ml::MLComputeUnits computeUnits,
                                 std::optional<std::string_view> variant = std::nullopt,
                                 const ProgressHandler& progressHandler = {});
  static LoadedModels loadModels(const HubRepository& repo, const std::vector<std::string>& modelNames,
                                 const std::filesystem::path& directory, platform::ml::MLComputeUnits computeUnits,
                                 const ProgressHandler& progressHandler = {});

  // Deletes `directory` / folderName(repo); never fails.
  static void clearModelCache(Repo repo, const std::filesystem::path& directory);
  // Deletes both cache roots: <data home>/VoxLattice/Models (data home: $XDG_DATA_HOME,
  // else ~/.local/share) and ~/.cache/voxlattice/Models; never fails.
  static void clearAllModelCaches();

  // The process's session, with the proxies of ModelRegistry::configureProxySettings.
  static const platform::net::HttpSession& sharedSession();

  // One authenticated GET; the answer whatever its status.
  static platform::net::HttpResponse fetchWithAuth(const platform::net::Url& url);

  // The body of the first successful answer of up to `maxAttempts` (at least 1)
  // tries, waiting minBackoff × 2^(attempt − 1) seconds after each failed one.
  static std::string fetchHuggingFaceFile(const platform::net::Url& url, std::string_view description, int maxAttempts,
                                          double minBackoff, std::stop_token stop = {});

  static const AppLogger& logger();

 private:
  static void downloadRepoLocked(const HubRepository& repo, const std::filesystem::path& to,
                                 const ProgressHandler& progressHandler);
  static LoadedModels loadModelsOnce(const HubRepository& repo, const std::vector<std::string>& modelNames,
                                     const std::filesystem::path& directory, platform::ml::MLComputeUnits computeUnits,
                                     const ProgressHandler& progressHandler);
};

}  // namespace VoxLattice
