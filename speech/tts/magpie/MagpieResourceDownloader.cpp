/*
 * Makes sure the Magpie model repository, the optional prefill model and per-language tokenizer
 * files exist under a cache folder, fetching only what is missing. ensureAssets checks the
 * required model entries to decide whether to download the whole repository, then fetches the
 * prefill model separately. It then calls ensureTokenizer for each language, which requests
 * tokenizer files one at a time. Presence means only that the path exists; contents are never
 * checked.
 */
#include "speech/tts/magpie/MagpieResourceDownloader.h"

#include "speech/foundation/ModelNames.h"
#include "speech/foundation/ModelRegistry.h"
#include "speech/foundation/Repo.h"
#include "speech/tts/frontend/AssetDownloader.h"
#include "speech/tts/frontend/TtsCacheDirectory.h"
#include "speech/tts/magpie/MagpieConstants.h"
#include "speech/tts/magpie/MagpieError.h"
#include "speech/tts/magpie/MagpieTokenizerFiles.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;

bool present(const fs::path& path) {
  // Filesystem errors during the check are ignored and count as absent, so an unreadable path is
  // fetched again.
  std::error_code ignored;
  return fs::exists(path, ignored);
}

fs::path defaultCacheRoot() {
  const fs::path root = TtsCacheDirectory::ensure() / "Models";
  // create_directories throws on failure, so a cache root that cannot be made stops ensureAssets
  // before any download.
  if (!present(root)) fs::create_directories(root);
  return root;
}

}  // namespace

const AppLogger& MagpieResourceDownloader::logger() {
  static const AppLogger instance("MagpieResourceDownloader");
  return instance;
}

fs::path MagpieResourceDownloader::constantsDirectory(const fs::path& repoDirectory) {
  return repoDirectory / MagpieConstants::Files::constantsDir;
}

fs::path MagpieResourceDownloader::tokenizerDirectory(const fs::path& repoDirectory) {
  return repoDirectory / MagpieConstants::Files::tokenizerDir;
}

fs::path MagpieResourceDownloader::ensureAssets(const std::vector<MagpieLanguage>& languages,
                                                const std::optional<fs::path>& directory, bool includePrefill,
                                                const DownloadUtils::ProgressHandler& progressHandler) {
  const fs::path root = directory ? *directory : defaultCacheRoot();
  const fs::path repo = root / folderName(Repo::magpieTts);
  bool complete = true;
  // One missing required entry is enough to download the whole repository, into root rather than
  // into repo.
  for (const std::string& name : ModelNames::Magpie::requiredModels()) complete = complete && present(repo / name);
  if (complete) {
    logger().info("Magpie TTS models found in cache");
  } else {
    logger().info("Downloading Magpie TTS models from HuggingFace\u2026");
    DownloadUtils::downloadRepo(Repo::magpieTts, root, std::nullopt, progressHandler);
  }
  // The prefill check comes after the main download, so a repository download that already brought
  // the prefill folder causes no second request.
  if (includePrefill && !present(repo / MagpieConstants::Files::decoderPrefill)) {
    logger().info("Fetching optional decoder_prefill model");
    try {
      DownloadUtils::downloadSubdirectory(Repo::magpieTts, MagpieConstants::Files::decoderPrefill, repo);
    } catch (const std::exception& error) {
      // The failure is logged and swallowed, so ensureAssets still goes on to the tokenizers and
      // returns the repo path.
      logger().warning(std::string("decoder_prefill unavailable; falling back to step-by-step prefill: ") +
                       error.what());
    }
  }
  // Languages are handled in order, and the first failing one throws, leaving later languages
  // unfetched.
  for (const MagpieLanguage language : languages) ensureTokenizer(language, repo);
  return repo;
}

void MagpieResourceDownloader::ensureTokenizer(MagpieLanguage language, const fs::path& repoDirectory) {
  const std::vector<std::string> files = MagpieTokenizerFiles::files(language);
  // Returning before create_directories means a language without tokenizer files leaves no
  // tokenizer folder behind.
  if (files.empty()) return;
  const fs::path folder = tokenizerDirectory(repoDirectory);
  fs::create_directories(folder);
  for (const std::string& file : files) {
    const fs::path destination = folder / file;
    // Present files are skipped, so a rerun only requests what an earlier failure left missing.
    if (present(destination)) continue;
    const std::string remotePath = "tokenizer/" + file;
    logger().info("Downloading Magpie tokenizer file: " + remotePath);
    std::optional<platform::net::Url> resolved;
    try {
      resolved = ModelRegistry::resolveModel(MagpieConstants::huggingFaceRepo, remotePath);
    } catch (const std::exception& error) {
      // Resolution errors become downloadFailed in their own try, so they are never turned into
      // tokenizerDataMissing.
      throw MagpieError::downloadFailed("failed to resolve HF URL for " + remotePath + ": " + error.what());
    }
    const platform::net::Url& url = *resolved;
    const std::string description = "magpie tokenizer " + file;
    try {
      logger().debug("Fetching " + description + " from " + url.text());
      const platform::net::HttpResponse response = DownloadUtils::fetchWithAuth(url);
      // Any status outside 200 to 299, such as 404 for a file the hub lacks, is thrown here and
      // caught below along with every other fetch or write error.
      if (response.statusCode < 200 || response.statusCode > 299) {
        throw AssetDownloader::Error::invalidResponse(description, response.statusCode);
      }
      AssetDownloader::defaultDataWriter()(response.body, destination);
    } catch (const std::exception& error) {
      logger().warning("Magpie tokenizer file " + remotePath + " could not be fetched: " + error.what());
      // The cause survives only in the warning. The caller gets tokenizerDataMissing with the
      // language's raw value and the file name, and files written earlier in the loop stay on
      // disk.
      throw MagpieError::tokenizerDataMissing(std::string(rawValue(language)), file);
    }
  }
}

}  // namespace VoxLattice
