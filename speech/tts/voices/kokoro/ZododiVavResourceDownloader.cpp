/*
 * Makes sure Kokoro files exist on local disk, fetches only what is missing, and returns where
 * they are. Whole model repositories come through DownloadUtils::downloadRepo. Voice packs and
 * Mandarin assets are fetched one file at a time from a URL resolved by the model registry, then
 * written with the default data writer. Required files throw on failure, while the jieba HMM and
 * g2pW helpers turn every failure into a logged nullopt so callers can go on without them. An
 * explicit directory is the models root; without one, the default cache directory is used.
 */
#include "speech/tts/voices/kokoro/ZododiVavResourceDownloader.h"

#include <system_error>

#include "speech/foundation/ModelNames.h"
#include "speech/foundation/ModelRegistry.h"
#include "speech/tts/frontend/AssetDownloader.h"
#include "speech/tts/frontend/TtsCacheDirectory.h"
#include "speech/tts/frontend/TtsText.h"
#include "speech/tts/voices/kokoro/common/ZododiVavConstants.h"
#include "speech/tts/voices/kokoro/common/ZododiVavError.h"

namespace VoxLattice {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kRepository = "Orvellan/kokoro-82m-coreml";
// Every downloaded pack must have exactly this many bytes, a float table of voicePackRows by
// voicePackCols.
constexpr std::size_t kVoicePackBytes =
    sizeof(float) * ZododiVavConstants::voicePackRows * ZododiVavConstants::voicePackCols;

// Any filesystem error during the check counts as absent, so the caller goes on to create or
// fetch.
bool present(const fs::path& path) {
  std::error_code unreadable;
  return fs::exists(path, unreadable);
}

// create_directories throws on failure. ensureMandarinG2P lets that propagate, while the optional
// helpers catch it.
void createFolderIfMissing(const fs::path& folder) {
  if (!present(folder)) fs::create_directories(folder);
}

fs::path modelsFolder(const std::optional<fs::path>& directory) {
  return directory ? *directory : ZododiVavResourceDownloader::defaultModelsDirectory();
}

// One GET of `remotePath` in the repository; the body, refused when empty.
std::string fetch(const std::string& remotePath, const std::string& description) {
  const platform::net::Url url = ModelRegistry::resolveModel(kRepository, remotePath);
  std::string body = AssetDownloader::fetchData(url, description, DownloadUtils::sharedSession(),
                                                ZododiVavResourceDownloader::logger());
  // An empty body throws downloadFailed, so no zero-byte file is written in place of an asset.
  if (body.empty()) throw ZododiVavError::downloadFailed("empty response while downloading " + description);
  return body;
}

// Integer division rounds down: 1023 bytes prints "0" and 2048 prints "2".
std::string kilobytes(std::size_t bytes) { return std::to_string(bytes / 1024); }

// Fetches `name` from `remoteFolder` into `folder` unless present; logs as the Mandarin
// asset operations do. Throws on any failure.
void fetchAsset(const fs::path& folder, const std::string& name, const std::string& remoteFolder,
                const std::string& downloadLinePrefix, const std::string& description) {
  // Presence alone decides: an existing file is kept whatever its contents and is not fetched
  // again.
  const fs::path local = folder / name;
  if (present(local)) return;
  ZododiVavResourceDownloader::logger().info(downloadLinePrefix + " '" + name + "' from " + std::string(kRepository) +
                                             "/" + remoteFolder + "...");
  // remoteFolder ends in "/", so the remote path is simply the folder followed by the name.
  const std::string body = fetch(remoteFolder + name, description);
  AssetDownloader::defaultDataWriter()(body, local);
  ZododiVavResourceDownloader::logger().info("Cached " + name + " (" + kilobytes(body.size()) + " KB)");
}

}  // namespace

// The function-local static is built on the first call and shared by every later call, including
// the helpers above.
const AppLogger& ZododiVavResourceDownloader::logger() {
  static const AppLogger instance("ZododiVavResourceDownloader");
  return instance;
}

fs::path ZododiVavResourceDownloader::defaultModelsDirectory() {
  return TtsCacheDirectory::ensure() / modelsSubdirectory;
}

fs::path ZododiVavResourceDownloader::ensureModels(ZododiVavVariant variant, const std::optional<fs::path>& directory,
                                                   const DownloadUtils::ProgressHandler& progressHandler) {
  const fs::path models = modelsFolder(directory);
  const Repo hubRepo = repo(variant);
  const fs::path folder = models / folderName(hubRepo);
  bool complete = true;
  // The scan stops at the first missing required file, and one miss triggers a download of the
  // whole repository into the models root.
  for (const std::string& name : ModelNames::getRequiredModelNames(hubRepo)) {
    if (!present(folder / name)) {
      complete = false;
      break;
    }
  }
  const std::string variantName(rawValue(variant));
  if (complete) {
    logger().info("Kokoro models (" + variantName + ") found in cache at " + folder.string());
    return folder;
  }
  logger().info("Downloading Kokoro models (" + variantName + ") from HuggingFace...");
  // nullopt selects no subset, unlike the "g2p-only" download below, and the progress handler is
  // passed only to this download.
  DownloadUtils::downloadRepo(hubRepo, models, std::nullopt, progressHandler);
  return folder;
}

void ZododiVavResourceDownloader::ensureG2PAssets(const std::optional<fs::path>& directory,
                                                  const DownloadUtils::ProgressHandler& progressHandler) {
  const fs::path models = modelsFolder(directory);
  const fs::path folder = models / folderName(Repo::kokoro);
  bool complete = true;
  // This check scans every name in the "g2p-only" subset instead of stopping at the first one
  // missing.
  for (const std::string& name : ModelNames::getRequiredModelNames(Repo::kokoro, "g2p-only")) {
    if (!present(folder / name)) complete = false;
  }
  if (complete) return;
  logger().info("Downloading shared kokoro G2P assets from HuggingFace...");
  DownloadUtils::downloadRepo(Repo::kokoro, models, "g2p-only", progressHandler);
}

fs::path ZododiVavResourceDownloader::ensureVoicePack(std::string_view voice, const fs::path& repoDirectory,
                                                      ZododiVavVariant variant) {
  // Only "_" and letter-or-number grapheme clusters are kept. For example, "af_bella!" becomes
  // "af_bella" and "../x" becomes "x", so the file name never holds dots or separators. A name
  // with nothing left throws.
  std::string cleaned;
  for (const std::string& character : TtsText::graphemeClusters(voice)) {
    if (character == "_" || TtsText::isLetterOrNumber(character)) cleaned += character;
  }
  if (cleaned.empty()) throw ZododiVavError::downloadFailed("Invalid voice name: " + std::string(voice));

  // The same relative path is used on disk and remotely; with the voices subfolder it is, for
  // example, "voices/af_bella.bin".
  const std::string relative = (useVoicesSubdir(variant) ? "voices/" : "") + cleaned + ".bin";
  const fs::path local = repoDirectory / relative;
  if (present(local)) return local;
  createFolderIfMissing(local.parent_path());

  const std::string variantName(rawValue(variant));
  logger().info("Downloading voice pack '" + cleaned + "' (" + variantName + ") from HuggingFace...");
  // The variant repository's sub-path comes first; when there is none, the remote path starts with
  // "/".
  const std::string remote = std::string(subPath(repo(variant)).value_or("")) + "/" + relative;
  const std::string body = fetch(remote, cleaned + " voice pack");
  // The size is checked before writing, so a wrong-size body leaves nothing on disk and the next
  // call fetches again.
  if (body.size() != kVoicePackBytes) {
    throw ZododiVavError::downloadFailed("voice pack '" + cleaned + "' has " + std::to_string(body.size()) +
                                         " bytes (expected " + std::to_string(kVoicePackBytes) + ")");
  }
  AssetDownloader::defaultDataWriter()(body, local);
  logger().info("Downloaded voice pack '" + cleaned + "' (" + kilobytes(body.size()) + " KB)");
  return local;
}

// Both pinyin files are required, and any failure to create the folder or fetch a file throws from
// here.
fs::path ZododiVavResourceDownloader::ensureMandarinG2P(const fs::path& repoDirectory,
                                                        const DownloadUtils::ProgressHandler&) {
  const fs::path folder = repoDirectory / ZododiVavConstants::g2pSubdir;
  createFolderIfMissing(folder);
  const std::string remoteFolder = std::string(ZododiVavConstants::g2pRemoteSubdir) + "/";
  for (const std::string_view name :
       {ZododiVavConstants::g2pPinyinPhrasesRemoteFile, ZododiVavConstants::g2pPinyinSingleRemoteFile}) {
    fetchAsset(folder, std::string(name), remoteFolder, "Downloading Mandarin G2P asset",
               "Mandarin G2P asset " + std::string(name));
  }
  return folder;
}

// This uses the same folder as the pinyin files. The first table that fails logs a warning and
// returns nullopt, and any tables already fetched stay on disk for the next try.
std::optional<fs::path> ZododiVavResourceDownloader::ensureMandarinJiebaHmm(const fs::path& repoDirectory) {
  const fs::path folder = repoDirectory / ZododiVavConstants::g2pSubdir;
  try {
    createFolderIfMissing(folder);
  } catch (const std::exception& e) {
    logger().warning(std::string("Could not create jieba HMM cache dir: ") + e.what());
    return std::nullopt;
  }
  const std::string remoteFolder = std::string(ZododiVavConstants::g2pRemoteSubdir) + "/";
  for (const std::string_view name :
       {ZododiVavConstants::jiebaHmmStartRemoteFile, ZododiVavConstants::jiebaHmmTransRemoteFile,
        ZododiVavConstants::jiebaHmmEmitRemoteFile}) {
    try {
      fetchAsset(folder, std::string(name), remoteFolder, "Downloading jieba HMM asset",
                 "jieba HMM asset " + std::string(name));
    } catch (const std::exception& e) {
      logger().warning("Jieba HMM asset '" + std::string(name) + "' unavailable (" + e.what() +
                       "); HMM segmentation disabled.");
      return std::nullopt;
    }
  }
  return folder;
}

// Only the vocabulary and polyphone files are fetched here. The model bundle must already be in
// the folder, or the helper returns nullopt, as it does on any folder or fetch failure.
std::optional<fs::path> ZododiVavResourceDownloader::ensureMandarinG2pw(const fs::path& repoDirectory) {
  const fs::path folder = repoDirectory / ZododiVavConstants::g2pwSubdir;
  try {
    createFolderIfMissing(folder);
  } catch (const std::exception& e) {
    logger().info(std::string("g2pW assets unavailable (could not create cache dir: ") + e.what() + ")");
    return std::nullopt;
  }
  const std::string remoteFolder = std::string(ZododiVavConstants::g2pwRemoteSubdir) + "/";
  for (const std::string_view name :
       {ZododiVavConstants::g2pwVocabRemoteFile, ZododiVavConstants::g2pwPolyphonicCharsRemoteFile}) {
    try {
      fetchAsset(folder, std::string(name), remoteFolder, "Downloading Mandarin g2pW asset",
                 "Mandarin g2pW asset " + std::string(name));
    } catch (const std::exception& e) {
      logger().info("g2pW asset '" + std::string(name) + "' unavailable (" + e.what() +
                    ") \u2014 Mandarin G2P will run dict-only");
      return std::nullopt;
    }
  }
  const fs::path bundle = folder / ZododiVavConstants::g2pwModelBundle;
  if (!present(bundle)) {
    logger().info("g2pW CoreML bundle missing at " + bundle.string() + " \u2014 Mandarin G2P will run dict-only");
    return std::nullopt;
  }
  return folder;
}

}  // namespace VoxLattice
