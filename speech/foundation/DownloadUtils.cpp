/*
 * Downloads hub repositories into the local model cache and fetches single hub files with retries.
 * downloadRepo takes the repository folder's lock and hands off to downloadRepoLocked, which makes
 * the folder and walks the hub listing with walkListing. walkListing calls listFolder once per
 * folder, and listFolder drops paths that could leave the folder or are too long to store. Each
 * kept file that is not already present is then made empty in place or fetched by fetchFile into a
 * ".partial" name, checked, and renamed over its destination. downloadSubdirectory follows the
 * same path for every file below one hub folder, and fetchHuggingFaceFile retries a single GET
 * with doubling waits that a stop token can cut short. Every request goes through the one shared
 * session and carries the first token variable that is set.
 */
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

// One file kept by the walk. A negative size means the listing gave none: isPresent then accepts
// any size, fetchFile caps the body at kMaxUnlistedFileBytes, and progress totals count it as 0.
struct ListedFile {
  std::string path;  // from the repository root
  std::int64_t size = -1;
};

// Bounds on what a hub may list: folder depth below the folder listed first, entries
// in all, the size of one file (no model file comes near a terabyte), the body of one
// listing, and a file whose listing gives no size.
constexpr std::size_t kMaxListingDepth = 32;
constexpr std::size_t kMaxListingEntries = 100'000;
constexpr std::int64_t kMaxListedFileBytes = std::int64_t{1} << 40;
constexpr std::int64_t kMaxListingBodyBytes = std::int64_t{64} << 20;
constexpr std::int64_t kMaxUnlistedFileBytes = std::int64_t{8} << 30;
// Longest name of one path component that can still be stored beside its temporary
// ".<name>.partial" (file systems allow 255 bytes), and longest hub path, which the
// cache folder's own path must still fit beside.
constexpr std::size_t kMaxStoredNameBytes = 240;
constexpr std::size_t kMaxStoredPathBytes = 1024;

// Checks the whole length first, then each slash-separated component. Because the loop runs while
// start <= size, the part after the last slash is measured too: for "ab/cd" it measures 2 and 2,
// then start becomes 6 and the loop ends.
bool hasStorableNames(std::string_view path) {
  if (path.size() > kMaxStoredPathBytes) return false;
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    if (slash - start > kMaxStoredNameBytes) return false;
    start = slash + 1;
  }
  return true;
}

// The first of the token variables that is set and not empty.
std::optional<std::string> huggingFaceToken() {
  // The names are tried in this order; a variable set to an empty string falls through to the
  // next.
  for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return std::string(value);
  }
  return std::nullopt;
}

// Every hub request gets DownloadConfig's default timeout (1800 seconds), no extra headers and the
// token if one is set; callers add maximumBodyBytes where they need a cap.
platform::net::HttpRequest hubRequest(const platform::net::Url& url) {
  // The session sends the token only over https or to this machine, and never on to
  // another host after a redirect.
  return platform::net::HttpRequest{.url = url.text(),
                                    .timeoutSeconds = DownloadUtils::DownloadConfig::defaults().timeout,
                                    .headers = {},
                                    .bearerToken = huggingFaceToken()};
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }
// 429 and 503 both become rateLimited errors rather than downloadFailed, so callers can tell
// throttling apart from a missing file.
bool isRateLimit(int status) { return status == 429 || status == 503; }

// Does nothing without a handler, so callers may report unconditionally.
void report(const DownloadUtils::ProgressHandler& handler, double fraction, DownloadUtils::DownloadPhase phase) {
  if (handler) handler(DownloadUtils::DownloadProgress{fraction, std::move(phase)});
}

// Lists one folder level (after the rate-limit and status checks) and walks on.
std::vector<ListingEntry> listFolder(const DownloadUtils::HubRepository& repo, const std::string& folder,
                                     const std::string& rateLimitMessage) {
  // The root is listed as "tree/main"; a folder such as "models/int8" becomes
  // "tree/main/models/int8".
  const std::string listingPath = folder.empty() ? "tree/main" : "tree/main/" + folder;
  const platform::net::Url url = ModelRegistry::apiModels(repo.remotePath, listingPath);
  platform::net::HttpRequest request = hubRequest(url);
  request.maximumBodyBytes = kMaxListingBodyBytes;
  platform::net::HttpResponse response;
  try {
    response = DownloadUtils::sharedSession().data(request);
  } catch (const platform::net::TransportError& error) {
    // Only an oversized body becomes a hub error that names the listing; every other transport
    // error propagates unchanged.
    if (error.kind() != platform::net::TransportError::Kind::bodyTooLarge) throw;
    throw HuggingFaceDownloadError::downloadFailed(repo.remotePath + "/" + listingPath, error.what());
  }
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
    const std::string where = repo.remotePath + "/" + folder + ": " + internal::quotedForLog(entry.path);
    if (!internal::isSafeRelativePath(entry.path) || !internal::isBelowFolder(entry.path, folder)) {
      DownloadUtils::logger().warning("Skipping unsafe path in the listing of " + where);
      return true;
    }
    if (!hasStorableNames(entry.path)) {
      DownloadUtils::logger().warning("Skipping over-long name in the listing of " + where);
      return true;
    }
    return false;
  });
  // Runs after filtering; a size over a terabyte fails the whole listing rather than being
  // skipped.
  for (const ListingEntry& entry : entries) {
    if (entry.size > kMaxListedFileBytes) {
      throw HuggingFaceDownloadError::downloadFailed(
          entry.path, "the listing gives an impossible size of " + std::to_string(entry.size) + " bytes");
    }
  }
  return entries;
}

// Walks the listing from `root` depth first, in the hub's order: folders for which
// `descends` holds are listed in turn, files for which `keeps` holds are collected.
// The walk keeps its own stack, and stops with an error past kMaxListingDepth levels
// or kMaxListingEntries entries.
template <typename Descends, typename Keeps, typename RateLimitMessage>
std::vector<ListedFile> walkListing(const DownloadUtils::HubRepository& repo, const std::string& root,
                                    Descends descends, Keeps keeps, RateLimitMessage rateLimitMessage) {
  // The entries of one listed folder and the index of the next one to visit; the vector of levels
  // stands in for recursion.
  struct Level {
    std::vector<ListingEntry> entries;
    std::size_t next = 0;
  };
  std::vector<ListedFile> files;
  std::vector<Level> levels;
  std::size_t listed = 0;
  auto list = [&](const std::string& folder) {
    std::vector<ListingEntry> entries = listFolder(repo, folder, rateLimitMessage(folder));
    // Every listed entry counts toward the limit, including folders not descended into and files
    // not kept.
    listed += entries.size();
    if (listed > kMaxListingEntries) {
      throw HuggingFaceDownloadError::downloadFailed(
          repo.remotePath, "the listing has more than " + std::to_string(kMaxListingEntries) + " entries");
    }
    levels.push_back({std::move(entries), 0});
  };
  list(root);
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.entries.size()) {
      levels.pop_back();
      continue;
    }
    // Moved into a local before list() can push a new level, because that push_back may reallocate
    // levels and leave the reference `level` dangling.
    const ListingEntry entry = std::move(level.entries[level.next++]);
    if (entry.type == ListingEntry::Type::directory) {
      if (!descends(entry.path)) continue;
      // Checked before the push, so the root plus at most kMaxListingDepth nested folders are ever
      // listed.
      if (levels.size() > kMaxListingDepth) {
        throw HuggingFaceDownloadError::downloadFailed(
            entry.path, "the listing is more than " + std::to_string(kMaxListingDepth) + " folders deep");
      }
      list(entry.path);
    } else if (keeps(entry.path)) {
      files.push_back({entry.path, entry.size});
    }
  }
  return files;
}

// A file counts as present only as a regular file of the listed size; an unknown
// size accepts any. Interrupted downloads never reach the final name.
bool isPresent(const fs::path& destination, std::int64_t size) {
  std::error_code error;
  // symlink_status does not follow links, so a link at the destination never counts as present,
  // even if it points to a file of the right size.
  if (fs::symlink_status(destination, error).type() != fs::file_type::regular) return false;
  if (size < 0) return true;
  // A size that cannot be read counts as not present, so the file is fetched again.
  const std::uintmax_t actual = fs::file_size(destination, error);
  return !error && actual == static_cast<std::uintmax_t>(size);
}

// The temporary name a file is fetched into, beside its destination.
fs::path partialPath(const fs::path& destination) {
  // For "models/enc.bin" this gives "models/.enc.bin.partial", in the same folder so the later
  // rename stays on one file system.
  fs::path partial = destination.parent_path() / ("." + destination.filename().string() + ".partial");
  return partial;
}

// Removes the temporary file on every exit, including exceptions, unless the caller clears path
// after a successful rename.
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
  // Throws filesystem_error on failure; the caller's guard then removes the partial file.
  fs::rename(partial, destination);
}

// A zero-byte file is made locally with no request, but still through the partial name and a
// rename, so the destination appears only whole. O_TRUNC empties any partial file left from an
// earlier run.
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
  // The hub path is percent-encoded so that names with spaces or reserved characters still form
  // one valid URL path.
  const platform::net::Url url =
      ModelRegistry::resolveModel(repo.remotePath, platform::net::percentEncodePath(file.path));
  const fs::path partial = partialPath(destination);
  PartialFileGuard guard{partial};
  // A server that sends more than the listing gives is cut off there.
  platform::net::HttpRequest request = hubRequest(url);
  // With a listed size of 1000, a server sending 1001 bytes is cut off and reported as sending
  // more than the listed 1000 bytes.
  request.maximumBodyBytes = file.size >= 0 ? file.size : kMaxUnlistedFileBytes;
  platform::net::HttpResponse response;
  try {
    response = DownloadUtils::sharedSession().download(request, partial, onBytes);
  } catch (const platform::net::TransportError& error) {
    if (error.kind() != platform::net::TransportError::Kind::bodyTooLarge) throw;
    const std::string expected = file.size >= 0 ? "the listed " + std::to_string(file.size)
                                                : "the limit of " + std::to_string(kMaxUnlistedFileBytes);
    throw HuggingFaceDownloadError::downloadFailed(file.path, "the server sent more than " + expected + " bytes");
  }
  if (isRateLimit(response.statusCode)) {
    throw HuggingFaceDownloadError::rateLimited(response.statusCode, "Rate limited while downloading " + file.path);
  }
  if (!isSuccess(response.statusCode)) throw HuggingFaceDownloadError::downloadFailed(file.path, response.statusCode);
  // The cap catches overlong bodies; this check catches short ones. It is made only when the
  // listing gave a size.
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
  // Checked again here because the local path may differ from the hub path checked in listFolder
  // once a sub-path has been stripped.
  fs::path destination = root / relative;
  if (!internal::isSafeRelativePath(relative) || !internal::isLexicallyBelow(root, destination)) {
    throw HuggingFaceDownloadError::downloadFailed(hubPath, "the path leaves the repository folder");
  }
  return destination;
}

}  // namespace

const AppLogger& DownloadUtils::logger() {
  // A function-local static, built once even when first called from several threads.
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
  // subPath stays empty for a repository that has none, so the walk starts at the hub root.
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
  // The lock is held for the whole download and released when this call returns or throws.
  const internal::RepoFolderLock lock(to / repo.folderName, logger());
  downloadRepoLocked(repo, to, progressHandler);
}

void DownloadUtils::downloadRepoLocked(const HubRepository& repo, const fs::path& to,
                                       const ProgressHandler& progressHandler) {
  logger().info("Downloading " + repo.folderName + " from HuggingFace...");
  const fs::path repoFolder = to / repo.folderName;
  // `to` is created first so that createDirectoriesBelow has an existing root to start from.
  fs::create_directories(to);
  // The repository folder (and any folder of its name on the way) must be a real
  // folder: through a link, the files would be written wherever it points.
  try {
    internal::createDirectoriesBelow(to, repoFolder, /*replaceBlocking=*/false, logger());
  } catch (const fs::filesystem_error& error) {
    // Only a link or a file in the way becomes a hub error; any other file-system error propagates
    // as it is.
    if (error.code() != std::errc::not_a_directory) throw;
    const std::string where = "the repository folder " + error.path1().string();
    throw HuggingFaceDownloadError::downloadFailed(repo.folderName,
                                                   where + " is not a real folder (a link or a file is in the way)");
  }

  const internal::KeepRules rules(repo.subPath, repo.requiredNames);
  report(progressHandler, 0.0, DownloadPhase::listing());

  // The walk starts at the sub-path when there is one, else at the root (""). KeepRules decides
  // which folders are entered and which files are kept.
  const std::vector<ListedFile> files = walkListing(
      repo, repo.subPath.value_or(""), [&](const std::string& path) { return rules.descends(path); },
      [&](const std::string& path) { return rules.keeps(path); },
      [](const std::string&) { return std::string("Rate limited while listing files"); });
  logger().info("Found " + std::to_string(files.size()) + " files to download");

  // Each size is at most kMaxListedFileBytes and there are at most kMaxListingEntries
  // files, so the sum cannot overflow.
  std::int64_t totalBytes = 0;
  // Files of unknown size add nothing to the total.
  for (const ListedFile& file : files) totalBytes += std::max<std::int64_t>(0, file.size);
  std::int64_t doneBytes = 0;
  // At most kMaxListingEntries files are listed, so the count fits in an int.
  const int n = static_cast<int>(files.size());

  for (int k = 0; k < n; ++k) {
    const ListedFile& file = files[static_cast<std::size_t>(k)];
    std::string local = file.path;
    // Strips the sub-path prefix: with subPath "int8", "int8/Encoder.mlmodelc/weights" is stored
    // as "Encoder.mlmodelc/weights". rfind(..., 0) == 0 is a prefix test.
    if (repo.subPath && local.rfind(*repo.subPath + "/", 0) == 0) local.erase(0, repo.subPath->size() + 1);
    const fs::path destination = destinationBelow(repoFolder, local, file.path);

    // Present files add to doneBytes but report nothing themselves; the next fetched file's report
    // includes them.
    if (isPresent(destination, file.size)) {
      doneBytes += std::max<std::int64_t>(0, file.size);
      continue;
    }
    internal::createDirectoriesBelow(repoFolder, destination.parent_path(), /*replaceBlocking=*/true, logger());
    // Empty files skip the progress report and the count log; their size would add nothing to
    // doneBytes anyway.
    if (file.size == 0) {
      createEmptyFile(destination);
      continue;
    }

    platform::net::ProgressCallback onBytes;
    // Byte progress fills only the first half of the range, leaving the rest to model loading.
    // With a total of 200, 50 done and 30 written, it reports 0.5 × 80 / 200 = 0.2. The callback
    // captures k and doneBytes by reference, which holds because it runs during fetchFile.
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
      // When no sizes are known, progress goes by file count: after 2 of 3 files it is 0.5 × 2 / 3
      // ≈ 0.33.
      const double fraction = totalBytes >= 1 ? 0.5 * static_cast<double>(doneBytes) / static_cast<double>(totalBytes)
                                              : 0.5 * static_cast<double>(k + 1) / static_cast<double>(n);
      report(progressHandler, fraction, DownloadPhase::downloading(k + 1, n));
    }
  }

  for (const std::string& name : repo.requiredNames) {
    std::error_code error;
    // Any entry at the name counts, a link included; a name still missing after all fetches fails
    // the download.
    if (!fs::exists(fs::symlink_status(repoFolder / name, error))) throw HuggingFaceDownloadError::modelNotFound(name);
  }
  logger().info("Downloaded all required models for " + repo.folderName);
}

void DownloadUtils::downloadSubdirectory(const HubRepository& repo, std::string_view subdirectory, const fs::path& to,
                                         const ProgressHandler& progressHandler) {
  const std::string folder(subdirectory);
  // Refused before any folder is made or locked.
  if (!internal::isSafeRelativePath(folder)) {
    throw std::invalid_argument("Not a folder path inside a repository: " + internal::quotedForLog(folder));
  }
  fs::create_directories(to);
  // Unlike downloadRepo, this locks `to` itself, since callers pass the repository's local folder.
  const internal::RepoFolderLock lock(to, logger());

  report(progressHandler, 0.0, DownloadPhase::listing());
  // Every folder is entered and every file kept, and each file lands at its full hub path below
  // `to`.
  const std::vector<ListedFile> files = walkListing(
      repo, folder, [](const std::string&) { return true; }, [](const std::string&) { return true; },
      [](const std::string& listed) { return "Rate limited while listing files in " + listed; });
  const int n = static_cast<int>(files.size());
  logger().info("Found " + std::to_string(n) + " files in " + folder);
  // Here fractions span 0 to 1, not 0 to 0.5. An empty listing reports 1.0 at once, and the loop
  // below never divides by a zero n.
  report(progressHandler, n == 0 ? 1.0 : 0.0, DownloadPhase::downloading(0, n));

  // Files already present still advance the fraction, so the last report is always 1.0.
  auto reportFile = [&](int k) {
    report(progressHandler, static_cast<double>(k + 1) / static_cast<double>(n), DownloadPhase::downloading(k + 1, n));
  };
  auto logFile = [&](int k) {
    // Logs every fifth file and the last one.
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
      // No byte callback here: progress moves only per file.
      fetchFile(repo, file, destination, {});
    }
    reportFile(k);
    logFile(k);
  }
  logger().info("Downloaded " + folder + " from " + repo.folderName);
}

platform::net::HttpResponse DownloadUtils::fetchWithAuth(const platform::net::Url& url) {
  // No status check and no body cap; the caller judges the response.
  return sharedSession().data(hubRequest(url));
}

std::string DownloadUtils::fetchHuggingFaceFile(const platform::net::Url& url, std::string_view description,
                                                int maxAttempts, double minBackoff, std::stop_token stop) {
  if (maxAttempts < 1)
    throw std::invalid_argument("maxAttempts must be at least 1, got " + std::to_string(maxAttempts));
  // The longest wait, minBackoff × 2^(maxAttempts − 1), must stay under the bound; minBackoff 1
  // with 3 attempts gives at most 4 seconds.
  if (!std::isfinite(minBackoff) || minBackoff < 0 || minBackoff * std::ldexp(1.0, maxAttempts - 1) > 1.8e19 / 1e9) {
    throw std::invalid_argument("minBackoff must be a finite number of seconds from 0, got " +
                                std::to_string(minBackoff));
  }
  const platform::net::HttpRequest request = hubRequest(url);
  // Any std::exception from one try is retried: transport errors, rate limits and other failed
  // statuses alike.
  for (int attempt = 1;; ++attempt) {
    try {
      const platform::net::HttpResponse response = sharedSession().data(request);
      if (isRateLimit(response.statusCode)) {
        throw HuggingFaceDownloadError::rateLimited(response.statusCode, "HTTP " + std::to_string(response.statusCode));
      }
      if (!isSuccess(response.statusCode)) throw HuggingFaceDownloadError::invalidResponse();
      return response.body;
    } catch (const std::exception& error) {
      // The last attempt rethrows its own error, not a summary of the earlier ones.
      if (attempt >= maxAttempts) throw;
      // With minBackoff 2, the waits after attempts 1, 2 and 3 are 2, 4 and 8 seconds.
      const double delay = minBackoff * std::ldexp(1.0, attempt - 1);
      char delayText[64];
      std::snprintf(delayText, sizeof delayText, "%.1f", delay);
      logger().warning("Download attempt " + std::to_string(attempt) + " for " + std::string(description) +
                       " failed: " + error.what() + ". Retrying in " + delayText + "s.");
      // The mutex and condition variable exist only for this wait. The predicate never holds, so
      // the wait lasts the full delay unless a stop request wakes it early; stop_requested then
      // decides between cancelling and the next attempt.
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
