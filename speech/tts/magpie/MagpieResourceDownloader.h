#pragma once
// Puts the Magpie files on disk: the model repository (folder "magpie-tts"), the optional
// decoder prefill model and the tokenizer files of the languages to be spoken.
//
//   auto repo = MagpieResourceDownloader::ensureAssets({MagpieLanguage::english}, std::nullopt, true);
//   // ~/.cache/voxlattice/Models/magpie-tts
//
// A file or folder that exists counts as present; nothing is retried.

#include <filesystem>
#include <optional>
#include <vector>

#include "speech/foundation/DownloadUtils.h"
#include "speech/tts/magpie/MagpieLanguage.h"

namespace VoxLattice {

class MagpieResourceDownloader {
 public:
  MagpieResourceDownloader() = delete;

  // `<root>/magpie-tts` (root: the given folder, else ~/.cache/voxlattice/Models, created
  // when missing). Downloads the repository when one of its four required entries is
  // missing (its error passed on unchanged); with includePrefill fetches a missing
  // "decoder_prefill.mlmodelc" (a failure only warns); then the tokenizer files of each
  // language in order (the first failure passed on).
  static std::filesystem::path ensureAssets(const std::vector<MagpieLanguage>& languages,
                                            const std::optional<std::filesystem::path>& directory, bool includePrefill,
                                            const DownloadUtils::ProgressHandler& progressHandler = {});

  // Fetches the language's missing tokenizer files into `<repo>/tokenizer`, one request
  // each with the hub's credentials, written atomically. Throws
  // MagpieError::downloadFailed (no valid address) or tokenizerDataMissing(code, file)
  // after logging the cause as a warning; files fetched before stay.
  static void ensureTokenizer(MagpieLanguage language, const std::filesystem::path& repoDirectory);

  static std::filesystem::path constantsDirectory(const std::filesystem::path& repoDirectory);
  static std::filesystem::path tokenizerDirectory(const std::filesystem::path& repoDirectory);

  static const AppLogger& logger();
};

}  // namespace VoxLattice
