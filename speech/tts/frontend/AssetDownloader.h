#pragma once
// One non-model asset of a voice (a lexicon, a voice pack, a tokenizer table) fetched
// from a known remote location, either cached at a known local path (`ensure`) or
// handed back as bytes for the caller to store (`fetchData`). Whole model repositories
// go through DownloadUtils instead.
//
//   AssetDownloader::Descriptor asset{
//       .description = "us_lexicon_cache.json",
//       .remoteURL = ModelRegistry::resolveModel("Org/repo", "us_lexicon_cache.json"),
//       .destinationURL = folder / "us_lexicon_cache.json",
//       .skipIfExists = true,
//       .transferMode = AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter())};
//   auto path = AssetDownloader::ensure(asset, DownloadUtils::sharedSession(), logger);
//
// Both operations send one plain GET (no headers of their own, the session's time-outs)
// and accept only an HTTP status from 200 to 299; anything else is
// AssetDownloader::Error::invalidResponse with that status. Nothing retries and nothing
// is logged on failure: the caller decides.
//
// Status -1 stands for an answer without an HTTP status. Our session speaks only http
// and https: a file: or other address is refused with platform::net::TransportError
// (kind badUrl) before any answer exists, so -1 is reported only if the session ever
// hands back an answer that carries no status.

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/net/HttpSession.h"
#include "platform/net/Url.h"
#include "speech/foundation/AppLogger.h"

namespace VoxLattice {

class AssetDownloader {
 public:
  AssetDownloader() = delete;

  class Error : public std::runtime_error {
   public:
    enum class Kind { invalidResponse };

    // "Unexpected response (status <code>) while downloading <description>"
    static Error invalidResponse(std::string description, int statusCode);

    Kind kind() const { return Kind::invalidResponse; }
    const std::string& description() const { return description_; }
    int statusCode() const { return statusCode_; }

   private:
    Error(std::string description, int statusCode);

    std::string description_;
    int statusCode_;
  };

  // Store the body (in memory) at the destination. Must be safe to call from any thread.
  using DataWriter = std::function<void(const std::string& data, const std::filesystem::path& destination)>;
  // Put the downloaded temporary file in place at the destination. Must be safe to call
  // from any thread.
  using FileMover =
      std::function<void(const std::filesystem::path& temporary, const std::filesystem::path& destination)>;

  // How the bytes travel: in memory to a writer, or through a temporary file to a mover.
  class TransferMode {
   public:
    enum class Kind { data, file };

    static TransferMode data(DataWriter writer) { return TransferMode(Kind::data, std::move(writer), {}); }
    static TransferMode file(FileMover mover) { return TransferMode(Kind::file, {}, std::move(mover)); }

    Kind kind() const { return kind_; }
    const DataWriter& writer() const { return writer_; }
    const FileMover& mover() const { return mover_; }

   private:
    TransferMode(Kind kind, DataWriter writer, FileMover mover)
        : kind_(kind), writer_(std::move(writer)), mover_(std::move(mover)) {}

    Kind kind_;
    DataWriter writer_;
    FileMover mover_;
  };

  struct Descriptor {
    // A label for log lines and the error text, such as the file name.
    std::string description;
    platform::net::Url remoteURL;
    std::filesystem::path destinationURL;
    // When true and anything exists at the destination path, nothing is fetched.
    bool skipIfExists;
    TransferMode transferMode;
  };

  // Writes the data to a temporary file beside the destination and renames it over the
  // destination, so the old file stays whole when writing fails. Throws
  // std::filesystem::filesystem_error.
  static const DataWriter& defaultDataWriter();
  // Renames the temporary file over the destination in one step; when the two are on
  // different file systems, copies it to a temporary file beside the destination first
  // and renames that. A failed move leaves the old destination as it was. Throws
  // std::filesystem::filesystem_error.
  static const FileMover& defaultFileMover();

  // Fetches the asset unless skipIfExists finds something at the destination, creates
  // the destination's parent folders, and hands the body to the transfer mode's
  // callback. Logs "Downloading <description>…" before the request and
  // "Cached <description> at <path>" after the callback succeeded (level info).
  // Throws std::filesystem::filesystem_error (parent folder, temporary file),
  // platform::net::TransportError, Error::invalidResponse, or the callback's error.
  static std::filesystem::path ensure(const Descriptor& descriptor, const platform::net::HttpSession& session,
                                      const AppLogger& logger);

  // The body of one GET, after "Fetching <description> from <url>" (level debug).
  // Nothing is written to disk. Throws platform::net::TransportError or
  // Error::invalidResponse.
  static std::string fetchData(const platform::net::Url& url, std::string_view description,
                               const platform::net::HttpSession& session, const AppLogger& logger);
};

}  // namespace VoxLattice
