/*
 * Fetches single assets in two ways. ensure may return early when something already exists at the
 * destination; otherwise it creates the parent folders and sends one GET, either in memory or into
 * a scratch file. It then hands the body to the descriptor's writer or mover. fetchData returns
 * the body directly. Both run the status through checkAssetStatus, which turns any status outside
 * 2xx into Error. TemporaryFile gives the file mode a scratch path that is removed when ensure
 * returns or unwinds, whether or not the mover ran.
 */
#include "speech/tts/frontend/AssetDownloader.h"

#include <system_error>

#include "speech/foundation/AtomicFile.h"
#include "speech/tts/frontend/internal/AssetStatus.h"

namespace VoxLattice {
namespace fs = std::filesystem;
namespace {

void checkStatus(const platform::net::HttpResponse& response, std::string_view description) {
  internal::checkAssetStatus(response.statusCode, description);
}

class TemporaryFile {
 public:
  TemporaryFile() : path_(createUniqueFile(fs::temp_directory_path(), "voxl-asset")) {}
  ~TemporaryFile() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing, so a failed or needless removal
    // is ignored.
    fs::remove(path_, ignored);  // already gone when the mover moved it
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

void internal::checkAssetStatus(int statusCode, std::string_view description) {
  // The range is inclusive: 200 and 299 pass, while 199 and 300 throw.
  if (statusCode >= 200 && statusCode <= 299) return;
  // A status of zero or below is reported as -1; for example, 0 and -5 both become -1.
  throw AssetDownloader::Error::invalidResponse(std::string(description), statusCode > 0 ? statusCode : -1);
}

AssetDownloader::Error::Error(std::string description, int statusCode)
    : std::runtime_error("Unexpected response (status " + std::to_string(statusCode) + ") while downloading " +
                         description),
      description_(std::move(description)),
      statusCode_(statusCode) {}

AssetDownloader::Error AssetDownloader::Error::invalidResponse(std::string description, int statusCode) {
  return Error(std::move(description), statusCode);
}

const AssetDownloader::DataWriter& AssetDownloader::defaultDataWriter() {
  // A function-local static is built once, so every call returns a reference to the same callable.
  static const DataWriter writer = [](const std::string& data, const fs::path& destination) {
    writeFileAtomically(destination, data);
  };
  return writer;
}

const AssetDownloader::FileMover& AssetDownloader::defaultFileMover() {
  static const FileMover mover = [](const fs::path& temporary, const fs::path& destination) {
    moveFileReplacing(temporary, destination);
  };
  return mover;
}

fs::path AssetDownloader::ensure(const Descriptor& descriptor, const platform::net::HttpSession& session,
                                 const AppLogger& logger) {
  const fs::path& destination = descriptor.destinationURL;
  // The error_code overload returns false when the check itself fails, so an unreadable
  // destination leads to a download instead of an exception.
  std::error_code unreadable;
  if (descriptor.skipIfExists && fs::exists(destination, unreadable)) return destination;

  // Folders are made before any request, so a failure here throws filesystem_error without network
  // traffic. A bare file name has no parent and skips this step.
  if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
  logger.info("Downloading " + descriptor.description + "\u2026");

  const platform::net::HttpRequest request{.url = descriptor.remoteURL.text()};
  if (descriptor.transferMode.kind() == TransferMode::Kind::data) {
    const platform::net::HttpResponse response = session.data(request);
    checkStatus(response, descriptor.description);
    // The writer runs only after checkStatus passes, so a rejected status writes nothing.
    descriptor.transferMode.writer()(response.body, destination);
  } else {
    // Declared before the request so the scratch file outlives the mover call. Its destructor
    // removes whatever is left after the mover returns or throws.
    const TemporaryFile body;
    const platform::net::HttpResponse response = session.download(request, body.path());
    checkStatus(response, descriptor.description);
    descriptor.transferMode.mover()(body.path(), destination);
  }

  // Reached only when the callback returned normally; a throwing callback skips this log line.
  logger.info("Cached " + descriptor.description + " at " + destination.string());
  return destination;
}

std::string AssetDownloader::fetchData(const platform::net::Url& url, std::string_view description,
                                       const platform::net::HttpSession& session, const AppLogger& logger) {
  logger.debug("Fetching " + std::string(description) + " from " + url.text());
  platform::net::HttpResponse response = session.data({.url = url.text()});
  checkStatus(response, description);
  return std::move(response.body);
}

}  // namespace VoxLattice
