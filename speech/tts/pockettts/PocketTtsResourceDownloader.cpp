/*
 * Finds where PocketTTS files live and fetches from the model hub whatever is missing.
 * ensureModels decides whether a language pack is complete by the presence of its required entries
 * alone. A complete pack only gets bos_before_voice.bin backfilled; an incomplete one is
 * downloaded as a whole folder, and the other precision's flow step is then deleted.
 * ensureMimiEncoder and ensureVoice follow the same check-then-fetch pattern, and single files go
 * through fetchFile, a GET that throws on any status outside 2xx. Nothing is remembered in memory,
 * so every call looks at the disk again.
 */
#include "speech/tts/pockettts/PocketTtsResourceDownloader.h"

#include "speech/foundation/ModelNames.h"
#include "speech/foundation/ModelRegistry.h"
#include "speech/foundation/Repo.h"
#include "speech/tts/frontend/AssetDownloader.h"
#include "speech/tts/frontend/TtsCacheDirectory.h"
#include "speech/tts/pockettts/PocketTTSError.h"
#include "speech/tts/pockettts/PocketTtsConstantsLoader.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRepositoryFolder = "pocket-tts";

// The base is the caller's folder when one is given, else the cache directory returned by
// TtsCacheDirectory::ensure.
fs::path repositoryFolder(const std::optional<fs::path>& directory) {
  const fs::path base = directory ? *directory : TtsCacheDirectory::ensure();
  return base / "Models" / kRepositoryFolder;
}

// symlink_status makes a symlink count as present even when its target is missing. The error_code
// form makes a failed lookup read as absent instead of throwing.
bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// One GET with the hub's credentials; the body of a 2xx answer.
std::string fetchFile(const std::string& path, const std::string& description) {
  // The path is resolved inside the pocket-tts repository through ModelRegistry.
  const platform::net::Url url = ModelRegistry::resolveModel(remotePath(Repo::pocketTts), path);
  PocketTtsResourceDownloader::logger().debug("Fetching " + description + " from " + url.text());
  platform::net::HttpResponse response = DownloadUtils::fetchWithAuth(url);
  // Any status outside 200 to 299 throws; a status of zero or below is reported as -1, while 404
  // stays 404.
  if (response.statusCode < 200 || response.statusCode > 299) {
    throw AssetDownloader::Error::invalidResponse(description, response.statusCode > 0 ? response.statusCode : -1);
  }
  return std::move(response.body);
}

// This only runs for packs already on disk, and a present file is never replaced. The remote path
// mirrors the local one: english fetches v2/english/constants_bin/bos_before_voice.bin.
void ensureBosBeforeVoice(PocketTtsLanguage language, const fs::path& languageRoot) {
  const fs::path target = languageRoot / "constants_bin" / "bos_before_voice.bin";
  if (present(target)) return;
  // The parent folder is created first so the writer has somewhere to put the file.
  fs::create_directories(target.parent_path());
  const std::string raw(rawValue(language));
  const std::string remote = "v2/" + raw + "/constants_bin/bos_before_voice.bin";
  PocketTtsResourceDownloader::logger().info("Backfilling bos_before_voice.bin for cached " + raw + " pack...");
  const std::string body = fetchFile(remote, "bos_before_voice.bin (" + raw + ")");
  AssetDownloader::defaultDataWriter()(body, target);
  PocketTtsResourceDownloader::logger().info("Wrote bos_before_voice.bin (" + std::to_string(body.size()) + " bytes)");
}

// Deletes both the compiled and the package form of the unused flow step. fp16 keeps flowlm_step
// and drops flowlm_stepv2; any other precision does the reverse. A failed removal only warns, so
// the pack is still returned.
void removeUnusedFlowlmVariant(const fs::path& languageRoot, PocketTtsPrecision keeping) {
  const std::vector<std::string> names =
      keeping == PocketTtsPrecision::fp16
          ? std::vector<std::string>{"flowlm_stepv2.mlmodelc", "flowlm_stepv2.mlpackage"}
          : std::vector<std::string>{"flowlm_step.mlmodelc", "flowlm_step.mlpackage"};
  for (const std::string& name : names) {
    const fs::path path = languageRoot / name;
    if (!present(path)) continue;
    std::error_code error;
    fs::remove_all(path, error);
    if (error) {
      PocketTtsResourceDownloader::logger().warning("Failed to remove unused PocketTTS variant " + name + ": " +
                                                    error.message());
    } else {
      PocketTtsResourceDownloader::logger().info("Removed unused PocketTTS variant on disk: " + name);
    }
  }
}

}  // namespace

const AppLogger& PocketTtsResourceDownloader::logger() {
  // A function-local static, so one logger is built on first use and shared by the helpers above.
  static const AppLogger instance("PocketTtsResourceDownloader");
  return instance;
}

fs::path PocketTtsResourceDownloader::ensureModels(PocketTtsLanguage language, const std::optional<fs::path>& directory,
                                                   PocketTtsPrecision precision,
                                                   const DownloadUtils::ProgressHandler& progressHandler) {
  const fs::path repository = repositoryFolder(directory);
  const std::string raw(rawValue(language));
  const std::string packPath = repoSubdirectory(language);
  const fs::path languageRoot = repository / "v2" / raw;
  const std::string precisionText(caseName(precision));

  // The check is by presence only, and the && skips further checks once an entry is missing.
  bool complete = true;
  for (const std::string& name : ModelNames::PocketTTS::requiredModels(precision)) {
    complete = complete && present(languageRoot / name);
  }
  // In this branch backfill errors are caught and logged, so a complete pack is always returned.
  if (complete) {
    logger().info("PocketTTS " + raw + " (" + precisionText + ") models found in cache");
    try {
      ensureBosBeforeVoice(language, languageRoot);
    } catch (const std::exception& error) {
      logger().warning("Failed to backfill bos_before_voice.bin for " + raw + ": " + error.what() +
                       ". Cloned-voice v1 prefill will fail until this file is available; shipped snapshot voices "
                       "are unaffected.");
    }
    return languageRoot;
  }
  logger().info("Downloading PocketTTS " + raw + " (" + precisionText + ") language pack from HuggingFace (" +
                packPath + ")...");
  // The download is rooted at the repository folder, so the pack's files land in languageRoot.
  DownloadUtils::downloadSubdirectory(Repo::pocketTts, packPath, repository, progressHandler);
  // A pack download can bring both flow step variants, so the unused one is removed after every
  // download.
  removeUnusedFlowlmVariant(languageRoot, precision);
  return languageRoot;
}

fs::path PocketTtsResourceDownloader::ensureMimiEncoder(const std::optional<fs::path>& directory) {
  const fs::path repository = repositoryFolder(directory);
  // The encoder is a single folder directly under the repository, shared by all languages.
  const fs::path encoder = repository / ModelNames::PocketTTS::mimiEncoderFile;
  if (present(encoder)) {
    logger().info("Mimi encoder found in cache");
    return encoder;
  }
  // The repository folder may not exist yet when no pack has been downloaded.
  fs::create_directories(repository);
  logger().info("Downloading Mimi encoder for voice cloning...");
  DownloadUtils::downloadSubdirectory(Repo::pocketTts, ModelNames::PocketTTS::mimiEncoderFile, repository);
  // A download can finish without writing anything, for example after a listing with no files, so
  // the folder's presence is checked again.
  if (!present(encoder)) throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
  return encoder;
}

PocketTtsVoiceData PocketTtsResourceDownloader::ensureVoice(std::string_view voiceName, PocketTtsLanguage language,
                                                            const fs::path& languageRoot) {
  // The name is sanitized to a file name, so "../alba" becomes "alba"; a name left empty, such as
  // "../!", is rejected before any path is built.
  const std::string name = PocketTtsConstantsLoader::sanitizeVoiceName(voiceName);
  if (name.empty()) throw PocketTTSError::processingFailed("Invalid voice name: " + std::string(voiceName));
  const std::string fileName = name + ".safetensors";
  const fs::path local = languageRoot / "constants_bin" / fileName;
  if (present(local)) return PocketTtsConstantsLoader::loadVoice(voiceName, languageRoot);
  const std::string raw(rawValue(language));
  logger().info("Downloading voice '" + name + "' for " + raw + " from HuggingFace (" + fileName + ")...");
  const std::string body = fetchFile("v2/" + raw + "/constants_bin/" + fileName, name + " voice prompt (" + raw + ")");
  // The file is written only after a 2xx answer, so a refused fetch leaves nothing behind.
  AssetDownloader::defaultDataWriter()(body, local);
  // The size is logged in whole kilobytes by integer division: 5000 bytes are logged as 4 KB.
  logger().info("Downloaded voice '" + name + "' (" + std::to_string(body.size() / 1024) + " KB)");
  return PocketTtsConstantsLoader::loadVoice(voiceName, languageRoot);
}

}  // namespace VoxLattice
