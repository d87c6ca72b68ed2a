/*
 * Makes sure the StyleTTS2 files exist under a cache root before use, downloading only when
 * something is absent. ensureDefaultModels and ensureG2PAssets check a list of required names and
 * fetch the repository when any is missing. ensureBucket checks each bundle of a token bucket by
 * its graph file and fetches only the missing bundles through a staging folder. ensureLexiconCache
 * fetches one lexicon file. Standard exceptions raised while downloading are rethrown as
 * StyleTTS2Error::downloadFailed with context added.
 */
#include "speech/tts/voices/styletts2/StyleTTS2ResourceDownloader.h"

#include "speech/foundation/ModelNames.h"
#include "speech/foundation/ModelRegistry.h"
#include "speech/foundation/Repo.h"
#include "speech/tts/frontend/AssetDownloader.h"
#include "speech/tts/frontend/TtsCacheDirectory.h"
#include "speech/tts/voices/styletts2/LexiconAssetCache.h"
#include "speech/tts/voices/styletts2/StyleTTS2Error.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;

bool present(const fs::path& path) {
  std::error_code ignored;
  // Errors such as a denied permission fold into false, so an unreadable path counts as absent.
  return fs::exists(path, ignored);
}

fs::path rootOf(const std::optional<fs::path>& directory) {
  // A caller-given root is used as is; only the default root is created by defaultCacheRoot.
  return directory ? *directory : StyleTTS2ResourceDownloader::defaultCacheRoot();
}

// The repository download also brings the loose ".bin" files of the bucket bundles, so a
// bucket folder may exist without its graph: a bundle counts only with its graph file.
bool bundlePresent(const fs::path& bundle) { return present(bundle / "model.onnx"); }

// Fetches one bundle folder of the repository into `folder`/<name>: the hub keeps it
// below the repository's sub-path, so it lands in a temporary folder first and is moved
// into place once complete.
void fetchBundle(const std::string& name, const fs::path& folder) {
  const auto repo = DownloadUtils::HubRepository::of(Repo::styletts2);
  // For example, a sub-path "voices" and bundle "b" give the hub folder "voices/b".
  const std::string hubFolder = repo.subPath ? *repo.subPath + "/" + name : name;
  // Below one hidden folder, which also keeps the download's lock files out of sight.
  const fs::path staging = folder / ".fetching" / name;
  std::error_code ignored;
  // A staging folder left by an interrupted fetch is cleared first, so old partial files do not
  // mix in.
  fs::remove_all(staging, ignored);
  DownloadUtils::downloadSubdirectory(repo, hubFolder, staging);
  // The download mirrors the hub layout below staging, so the bundle sits at staging/<hubFolder>.
  const fs::path fetched = staging / hubFolder;
  if (!present(fetched)) throw std::runtime_error("the repository has no folder " + hubFolder);
  // This removal takes no error code, so a failure to clear the folder throws, and ensureBucket
  // reports it as a download failure.
  fs::remove_all(folder / name);  // a partial folder left by the repository download
  // The move happens only after the whole folder has arrived, so the bundle appears in place once
  // complete.
  fs::rename(fetched, folder / name);
  fs::remove_all(staging, ignored);
}

}  // namespace

const AppLogger& StyleTTS2ResourceDownloader::logger() {
  // A function-local static, built on first use and shared by all the static members.
  static const AppLogger instance("StyleTTS2ResourceDownloader");
  return instance;
}

fs::path StyleTTS2ResourceDownloader::defaultCacheRoot() {
  const fs::path root = TtsCacheDirectory::ensure() / "Models";
  // create_directories throws on failure, and nothing here catches it, so the caller sees a
  // filesystem error rather than a StyleTTS2Error.
  if (!present(root)) fs::create_directories(root);
  return root;
}

fs::path StyleTTS2ResourceDownloader::ensureDefaultModels(const std::optional<fs::path>& directory,
                                                          const DownloadUtils::ProgressHandler& progressHandler) {
  const fs::path root = rootOf(directory);
  const fs::path target = root / folderName(Repo::styletts2);
  bool complete = true;
  // Every required name must exist; the && stops probing after the first miss.
  for (const std::string& name : ModelNames::StyleTTS2::requiredModels()) complete = complete && present(target / name);
  if (complete) {
    logger().info("StyleTTS2 default models found in cache at " + target.string());
    return target;
  }
  logger().info("Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace\u2026");
  try {
    DownloadUtils::downloadRepo(Repo::styletts2, root, std::nullopt, progressHandler);
  } catch (const std::exception& error) {
    // The message of the underlying failure is kept inside the StyleTTS2Error.
    throw StyleTTS2Error::downloadFailed(error.what());
  }
  return target;
}

void StyleTTS2ResourceDownloader::ensureBucket(int tokenBucket, const fs::path& folder) {
  const std::set<std::string> names = ModelNames::StyleTTS2::bucketModels(tokenBucket);
  // A bucket size with no model names is refused before any file is checked.
  if (names.empty()) throw StyleTTS2Error::noBucketAvailable(tokenBucket);
  std::vector<std::string> missing;
  for (const std::string& name : names) {
    if (!bundlePresent(folder / name)) missing.push_back(name);
  }
  // When every bundle is present there is no log line and no download.
  if (missing.empty()) return;
  const std::string bucket = std::to_string(tokenBucket);
  logger().info("Fetching StyleTTS2 bucket T=" + bucket + " (" + std::to_string(missing.size()) + " bundles)");
  for (const std::string& name : missing) {
    try {
      // Bundles are fetched one after another. The first failure stops the loop, keeps the bundles
      // fetched before it, and is rethrown with the bucket and bundle name.
      fetchBundle(name, folder);
    } catch (const std::exception& error) {
      throw StyleTTS2Error::downloadFailed("bucket T=" + bucket + " bundle " + name + " \u2014 " + error.what());
    }
  }
}

fs::path StyleTTS2ResourceDownloader::ensureLexiconCache() {
  // Always under the default root, even when ensureG2PAssets was given another directory.
  const fs::path folder = defaultCacheRoot() / folderName(Repo::kokoro);
  // Runs even when the file is already present; create_directories succeeds on an existing folder.
  fs::create_directories(folder);
  const fs::path file = folder / LexiconAssetCache::fileName;
  if (present(file)) return folder;
  try {
    const AssetDownloader::Descriptor descriptor{
        .description = LexiconAssetCache::fileName,
        .remoteURL = ModelRegistry::resolveModel(remotePath(Repo::kokoro), LexiconAssetCache::fileName),
        .destinationURL = file,
        .skipIfExists = true,
        .transferMode = AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter())};
    AssetDownloader::ensure(descriptor, DownloadUtils::sharedSession(), logger());
  } catch (const std::exception& error) {
    // Prefixed with the file name, so the error names the asset that failed.
    throw StyleTTS2Error::downloadFailed(std::string(LexiconAssetCache::fileName) + ": " + error.what());
  }
  return folder;
}

void StyleTTS2ResourceDownloader::ensureG2PAssets(const std::optional<fs::path>& directory,
                                                  const DownloadUtils::ProgressHandler& progressHandler) {
  const fs::path root = rootOf(directory);
  const fs::path target = root / folderName(Repo::kokoro);
  bool complete = true;
  // Same completeness test as the default models, against the G2P name list.
  for (const std::string& name : ModelNames::G2P::requiredModels()) complete = complete && present(target / name);
  if (complete) return;
  logger().info("Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace\u2026");
  try {
    DownloadUtils::downloadRepo(Repo::kokoro, root, "g2p-only", progressHandler);
  } catch (const std::exception& error) {
    throw StyleTTS2Error::downloadFailed(std::string("kokoro G2P assets: ") + error.what());
  }
}

}  // namespace VoxLattice
