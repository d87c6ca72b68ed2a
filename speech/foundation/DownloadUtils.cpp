#include "speech/foundation/DownloadUtils.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "speech/foundation/ModelNames.h"
#include "speech/foundation/ModelRegistry.h"
#include "speech/foundation/internal/ConfinedDirectories.h"
#include "speech/foundation/internal/HubListing.h"
#include "speech/foundation/internal/RepoFolderLock.h"

namespace VoxLattice {
namespace fs = std::filesystem;
using internal::ListingEntry;

namespace {

struct ListedFile {
  std::string path;  // from the repository root
  std::int64_t size = -1;
};

// The first of the token variables that is set and not empty.
std::optional<std::string> huggingFaceToken() {
  for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return std::string(value);
  }
  return std::nullopt;
}

platform::net::HttpRequest hubRequest(const platform::net::Url& url) {
  // The session sends the token only over https or to this machine, and never on to
  // another host after a redirect.
  return platform::net::HttpRequest{.url = url.text(),
                                    .timeoutSeconds = DownloadUtils::DownloadConfig::defaults().timeout,
                                    .headers = {},
                                    .bearerToken = huggingFaceToken()};
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }
bool isRateLimit(int status) { return status == 429 || status == 503; }

void report(const DownloadUtils::ProgressHandler& handler, double fraction, DownloadUtils::DownloadPhase phase) {
  if (handler) handler(DownloadUtils::DownloadProgress{fraction, std::move(phase)});
}

// Lists one folder level (after the rate-limit and status checks) and walks on.
std::vector<ListingEntry> listFolder(const DownloadUtils::HubRepository& repo, const std::string& folder,
                                     const std::string& rateLimitMessage) {
  const std::string listingPath = folder.empty() ? "tree/main" : "tree/main/" + folder;
  const platform::net::Url url = ModelRegistry::apiModels(repo.remotePath, listingPath);
  const platform::net::HttpResponse response = DownloadUtils::sharedSession().data(hubRequest(url));
  if (isRateLimit(response.statusCode)) {
    throw HuggingFaceDownloadError::rateLimited(response.statusCode, rateLimitMessage);
  }
  // A missing or private repository answers 401 or 404; that is the failure to
  // report, not an empty repository.
  if (!isSuccess(response.statusCode)) {
    throw HuggingFaceDownloadError::downloadFailed(repo.remotePath + "/" + listingPath, response.statusCode);
  }
  internal::validateJSONResponse(response.body, folder);
  std::vector<ListingEntry> entries = internal::parseListing(response.body);

  // Hub paths become file paths: drop anything that could leave the folder, and
  // anything not below the folder listed (which would also let a listing loop).
  std::erase_if(entries, [&](const ListingEntry& entry) {
    if (internal::isSafeRelativePath(entry.path) && internal::isBelowFolder(entry.path, folder)) return false;
    DownloadUtils::logger().warning("Skipping unsafe path in the listing of " + repo.remotePath + "/" + folder + ": " +
                                    internal::quotedForLog(entry.path));
    return true;
  });
  return entries;
}

void listDirectory(const DownloadUtils::HubRepository& repo, const internal::KeepRules& rules,
                   const std::string& folder, std::vector<ListedFile>& files) {
  for (const ListingEntry& entry : listFolder(repo, folder, "Rate limited while listing files")) {
    if (entry.type == ListingEntry::Type::directory) {
      if (rules.descends(entry.path)) listDirectory(repo, rules, entry.path, files);
    } else if (rules.keeps(entry.path)) {
      files.push_back({entry.path, entry.size});
    }
  }
}

void listFiles(const DownloadUtils::HubRepository& repo, const std::string& folder, std::vector<ListedFile>& files) {
  for (const ListingEntry& entry : listFolder(repo, folder, "Rate limited while listing files in " + folder)) {
    if (entry.type == ListingEntry::Type::directory) {
      listFiles(repo, entry.path, files);
    } else {
      files.push_back({entry.path, entry.size});
    }
  }
}

// A file counts as present only as a regular file of the listed size; an unknown
// size accepts any. Interrupted downloads never reach the final name.
bool isPresent(const fs::path& destination, std::int64_t size) {
  std::error_code error;
  if (fs::symlink_status(destination, error).type() != fs::file_type::regular) return false;
  if (size < 0) return true;
  const std::uintmax_t actual = fs::file_size(destination, error);
  return !error && actual == static_cast<std::uintmax_t>(size);
}

// The temporary name a file is fetched into, beside its destination.
fs::path partialPath(const fs::path& destination) {
  fs::path partial = destination.parent_path() / ("." + destination.filename().string() + ".partial");
  return partial;
}

struct PartialFileGuard {
  fs::path path;
  ~PartialFileGuard() {
    std::error_code ignored;
    if (!path.empty()) fs::remove(path, ignored);
  }
};

void moveIntoPlace(const fs::path& partial, const fs::path& destination) {
  std::error_code ignored;
  // rename() replaces a file or link atomically; a folder in the way must go first.
  if (fs::symlink_status(destination, ignored).type() == fs::file_type::directory) fs::remove_all(destination, ignored);
  fs::rename(partial, destination);
}

void createEmptyFile(const fs::path& destination) {
  const fs::path partial = partialPath(destination);
  PartialFileGuard guard{partial};
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw fs::filesystem_error("Could not create file", partial, std::error_code(errno, std::generic_category()));
  }
  ::close(fd);
  moveIntoPlace(partial, destination);
  guard.path.clear();
}

// Fetches one hub file to `destination`: temporary name, status and size checks,
// rename into place.
void fetchFile(const DownloadUtils::HubRepository& repo, const ListedFile& file, const fs::path& destination,
               const platform::net::ProgressCallback& onBytes) {
  const platform::net::Url url =
      ModelRegistry::resolveModel(repo.remotePath, platform::net::percentEncodePath(file.path));
  const fs::path partial = partialPath(destination);
  PartialFileGuard guard{partial};
  const platform::net::HttpResponse response =
      DownloadUtils::sharedSession().download(hubRequest(url), partial, onBytes);
  if (isRateLimit(response.statusCode)) {
    throw HuggingFaceDownloadError::rateLimited(response.statusCode, "Rate limited while downloading " + file.path);
  }
  if (!isSuccess(response.statusCode)) throw HuggingFaceDownloadError::downloadFailed(file.path, response.statusCode);
  if (file.size >= 0) {
    const std::uintmax_t received = fs::file_size(partial);
    if (received != static_cast<std::uintmax_t>(file.size)) {
      throw HuggingFaceDownloadError::downloadFailed(
          file.path, "received " + std::to_string(received) + " bytes, the listing gives " + std::to_string(file.size));
    }
  }
  moveIntoPlace(partial, destination);
  guard.path.clear();
}

// The destination of a hub path below `root`; a path that would leave it is refused.
fs::path destinationBelow(const fs::path& root, const std::string& relative, const std::string& hubPath) {
  fs::path destination = root / relative;
  if (!internal::isSafeRelativePath(relative) || !internal::isLexicallyBelow(root, destination)) {
    throw HuggingFaceDownloadError::downloadFailed(hubPath, "the path leaves the repository folder");
  }
  return destination;
}

}  // namespace

const AppLogger& DownloadUtils::logger() {
  static const AppLogger instance("DownloadUtils");
  return instance;
}

const platform::net::HttpSession& DownloadUtils::sharedSession() {
  static const platform::net::HttpSession session(
      platform::net::HttpSessionConfiguration{.proxies = ModelRegistry::configureProxySettings()});
  return session;
}

DownloadUtils::HubRepository DownloadUtils::HubRepository::of(Repo repo, std::optional<std::string_view> variant) {
  HubRepository hub;
  hub.remotePath = std::string(VoxLattice::remotePath(repo));
  if (const auto sub = VoxLattice::subPath(repo)) hub.subPath = std::string(*sub);
  hub.folderName = VoxLattice::folderName(repo);
  for (const std::string& name : ModelNames::getRequiredModelNames(repo, variant)) hub.requiredNames.push_back(name);
  return hub;
}

void DownloadUtils::downloadRepo(Repo repo, const fs::path& to, std::optional<std::string_view> variant,
                                 const ProgressHandler& progressHandler) {
  downloadRepo(HubRepository::of(repo, variant), to, progressHandler);
}

void DownloadUtils::downloadSubdirectory(Repo repo, std::string_view subdirectory, const fs::path& to,
                                         const ProgressHandler& progressHandler) {
  downloadSubdirectory(HubRepository::of(repo), subdirectory, to, progressHandler);
}

void DownloadUtils::downloadRepo(const HubRepository& repo, const fs::path& to,
                                 const ProgressHandler& progressHandler) {
  const internal::RepoFolderLock lock(to / repo.folderName, logger());
  downloadRepoLocked(repo, to, progressHandler);
}

void DownloadUtils::downloadRepoLocked(const HubRepository& repo, const fs::path& to,
                                       const ProgressHandler& progressHandler) {
  logger().info("Downloading " + repo.folderName + " from HuggingFace...");
  const fs::path repoFolder = to / repo.folderName;
  fs::create_directories(repoFolder);

  const internal::KeepRules rules(repo.subPath, repo.requiredNames);
  report(progressHandler, 0.0, DownloadPhase::listing());

  std::vector<ListedFile> files;
  listDirectory(repo, rules, repo.subPath.value_or(""), files);
  logger().info("Found " + std::to_string(files.size()) + " files to download");

  std::int64_t totalBytes = 0;
  for (const ListedFile& file : files) totalBytes += std::max<std::int64_t>(0, file.size);
  std::int64_t doneBytes = 0;
  const int n = static_cast<int>(files.size());

  for (int k = 0; k < n; ++k) {
    const ListedFile& file = files[static_cast<std::size_t>(k)];
    std::string local = file.path;
    if (repo.subPath && local.rfind(*repo.subPath + "/", 0) == 0) local.erase(0, repo.subPath->size() + 1);
    const fs::path destination = destinationBelow(repoFolder, local, file.path);

    if (isPresent(destination, file.size)) {
      doneBytes += std::max<std::int64_t>(0, file.size);
      continue;
    }
    internal::createDirectoriesBelow(repoFolder, destination.parent_path(), /*replaceBlocking=*/true, logger());
    if (file.size == 0) {
      createEmptyFile(destination);
      continue;
    }

    platform::net::ProgressCallback onBytes;
    if (progressHandler && totalBytes >= 1) {
      onBytes = [&](std::int64_t written, std::int64_t) {
        const double fraction =
            std::min(0.5, 0.5 * static_cast<double>(doneBytes + written) / static_cast<double>(totalBytes));
        report(progressHandler, fraction, DownloadPhase::downloading(k, n));
      };
    }
    fetchFile(repo, file, destination, onBytes);

    doneBytes += std::max<std::int64_t>(0, file.size);
    if ((k + 1) % 10 == 0 || k + 1 == n) {
      logger().info("Downloaded " + std::to_string(k + 1) + "/" + std::to_string(n) + " files");
    }
    if (progressHandler) {
      const double fraction = totalBytes >= 1 ? 0.5 * static_cast<double>(doneBytes) / static_cast<double>(totalBytes)
                                              : 0.5 * static_cast<double>(k + 1) / static_cast<double>(n);
      report(progressHandler, fraction, DownloadPhase::downloading(k + 1, n));
    }
  }

  for (const std::string& name : repo.requiredNames) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(repoFolder / name, error))) throw HuggingFaceDownloadError::modelNotFound(name);
  }
  logger().info("Downloaded all required models for " + repo.folderName);
}

void DownloadUtils::downloadSubdirectory(const HubRepository& repo, std::string_view subdirectory, const fs::path& to,
                                         const ProgressHandler& progressHandler) {
  const std::string folder(subdirectory);
  if (!internal::isSafeRelativePath(folder)) {
    throw std::invalid_argument("Not a folder path inside a repository: " + internal::quotedForLog(folder));
  }
  fs::create_directories(to);
  const internal::RepoFolderLock lock(to, logger());

  report(progressHandler, 0.0, DownloadPhase::listing());
  std::vector<ListedFile> files;
  listFiles(repo, folder, files);
  const int n = static_cast<int>(files.size());
  logger().info("Found " + std::to_string(n) + " files in " + folder);
  report(progressHandler, n == 0 ? 1.0 : 0.0, DownloadPhase::downloading(0, n));

  auto reportFile = [&](int k) {
    report(progressHandler, static_cast<double>(k + 1) / static_cast<double>(n), DownloadPhase::downloading(k + 1, n));
  };
  auto logFile = [&](int k) {
    if ((k + 1) % 5 == 0 || k + 1 == n) {
      logger().info("Downloaded " + std::to_string(k + 1) + "/" + std::to_string(n) + " " + folder + " files");
    }
  };

  for (int k = 0; k < n; ++k) {
    const ListedFile& file = files[static_cast<std::size_t>(k)];
    const fs::path destination = destinationBelow(to, file.path, file.path);
    if (isPresent(destination, file.size)) {
      reportFile(k);
      continue;
    }
    internal::createDirectoriesBelow(to, destination.parent_path(), /*replaceBlocking=*/false, logger());
    if (file.size == 0) {
      createEmptyFile(destination);
    } else {
      fetchFile(repo, file, destination, {});
    }
    reportFile(k);
    logFile(k);
  }
  logger().info("Downloaded " + folder + " from " + repo.folderName);
}

platform::net::HttpResponse DownloadUtils::fetchWithAuth(const platform::net::Url& url) {
  return sharedSession().data(hubRequest(url));
}

std::string DownloadUtils::fetchHuggingFaceFile(const platform::net::Url& url, std::string_view description,
                                                int maxAttempts, double minBackoff, std::stop_token stop) {
  if (maxAttempts < 1)
    throw std::invalid_argument("maxAttempts must be at least 1, got " + std::to_string(maxAttempts));
  if (!std::isfinite(minBackoff) || minBackoff < 0 || minBackoff * std::ldexp(1.0, maxAttempts - 1) > 1.8e19 / 1e9) {
    throw std::invalid_argument("minBackoff must be a finite number of seconds from 0, got " +
                                std::to_string(minBackoff));
  }
  const platform::net::HttpRequest request = hubRequest(url);
  for (int attempt = 1;; ++attempt) {
    try {
      const platform::net::HttpResponse response = sharedSession().data(request);
      if (isRateLimit(response.statusCode)) {
        throw HuggingFaceDownloadError::rateLimited(response.statusCode, "HTTP " + std::to_string(response.statusCode));
      }
      if (!isSuccess(response.statusCode)) throw HuggingFaceDownloadError::invalidResponse();
      return response.body;
    } catch (const std::exception& error) {
      if (attempt >= maxAttempts) throw;
      const double delay = minBackoff * std::ldexp(1.0, attempt - 1);
      char delayText[64];
      std::snprintf(delayText, sizeof delayText, "%.1f", delay);
      logger().warning("Download attempt " + std::to_string(attempt) + " for " + std::string(description) +
                       " failed: " + error.what() + ". Retrying in " + delayText + "s.");
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      if (wake.wait_for(lock, stop, std::chrono::duration<double>(delay), [] { return false; }) ||
          stop.stop_requested()) {
        throw CancellationError();
      }
    }
  }
}

}  // namespace VoxLattice
