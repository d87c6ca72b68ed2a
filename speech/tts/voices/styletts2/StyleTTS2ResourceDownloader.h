#pragma once
// Puts the StyleTTS2 files in the local cache, fetching what is missing from the model
// hub: the eight default model bundles, token-bucket bundles on demand, the
// pronunciation lexicon and the English grapheme-to-phoneme files.
//
//   auto folder = StyleTTS2ResourceDownloader::ensureDefaultModels(std::nullopt);
//   // ~/.cache/voxlattice/Models/styletts2
//   StyleTTS2ResourceDownloader::ensureBucket(128, folder);
//
// A file counts as present when something exists at its path, so a warm cache costs no
// network access.

#include <filesystem>
#include <optional>

#include "speech/foundation/AppLogger.h"
#include "speech/foundation/DownloadUtils.h"

namespace VoxLattice {

class StyleTTS2ResourceDownloader {
 public:
  StyleTTS2ResourceDownloader() = delete;

  // `<home>/.cache/voxlattice/Models`, created when missing (its file-system error passed on).
  static std::filesystem::path defaultCacheRoot();

  // `<root>/styletts2` (root: the given folder, else the default one), after a
  // repository download when a default bundle is missing. Throws
  // StyleTTS2Error::downloadFailed.
  static std::filesystem::path ensureDefaultModels(const std::optional<std::filesystem::path>& directory,
                                                   const DownloadUtils::ProgressHandler& progressHandler = {});

  // The two bundles of bucket T (64, 128 or 256) in `folder`, fetching only the missing
  // ones; a bundle folder without its graph file ("model.onnx", which the repository
  // download leaves out of bucket bundles) counts as missing and is replaced. Each bundle is fetched into a temporary
  // folder beside it and renamed into place when complete. Throws StyleTTS2Error::noBucketAvailable for any other T, or
  // downloadFailed ("bucket T=<T> bundle <name> — <error>"); bundles fetched before a
  // failure stay.
  static void ensureBucket(int tokenBucket, const std::filesystem::path& folder);

  // The folder holding "us_lexicon_cache.json": always `<default root>/kokoro`, fetching
  // the file when missing. Throws downloadFailed ("us_lexicon_cache.json: <error>") or
  // the file system's error.
  static std::filesystem::path ensureLexiconCache();

  // The English grapheme-to-phoneme files in `<root>/kokoro`. Throws downloadFailed
  // ("kokoro G2P assets: <error>").
  static void ensureG2PAssets(const std::optional<std::filesystem::path>& directory,
                              const DownloadUtils::ProgressHandler& progressHandler = {});

  static const AppLogger& logger();
};

}  // namespace VoxLattice
