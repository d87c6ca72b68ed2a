#pragma once
// Makes sure the files of the Kokoro voice are in the local model cache, fetching what
// is missing from the model hub ("Orvellan/kokoro-82m-coreml"): a variant's stage models
// (a repository download), the shared English grapheme-to-phoneme files, single voice
// packs and the Mandarin front end's assets.
//
//   auto folder = ZododiVavResourceDownloader::ensureModels(ZododiVavVariant::english, std::nullopt);
//   auto pack = ZododiVavResourceDownloader::ensureVoicePack("af_bella", folder, ZododiVavVariant::english);
//
// The default models folder is `<home>/.cache/voxlattice/Models`. A file counts as
// present when something exists at its path. Single files are fetched with one GET
// through the shared hub session and written atomically; an empty body, and a voice pack
// that is not 522,240 bytes, are refused before anything is written, so a bad answer
// never stays cached.

#include <filesystem>
#include <optional>
#include <string_view>

#include "speech/foundation/DownloadUtils.h"
#include "speech/tts/voices/kokoro/common/ZododiVavVariant.h"

namespace VoxLattice {

class ZododiVavResourceDownloader {
 public:
  ZododiVavResourceDownloader() = delete;

  static constexpr std::string_view modelsSubdirectory = "Models";

  // `<home>/.cache/voxlattice/Models`, creating `<home>/.cache/voxlattice` when missing.
  // Throws std::filesystem::filesystem_error.
  static std::filesystem::path defaultModelsDirectory();

  // The variant's folder below `directory` (default: the default models folder), after a
  // repository download when any required file is missing. Throws the download's errors.
  static std::filesystem::path ensureModels(ZododiVavVariant variant,
                                            const std::optional<std::filesystem::path>& directory,
                                            const DownloadUtils::ProgressHandler& progressHandler = {});

  // The shared English grapheme-to-phoneme files in `directory`/"kokoro".
  static void ensureG2PAssets(const std::optional<std::filesystem::path>& directory,
                              const DownloadUtils::ProgressHandler& progressHandler = {});

  // The pack file of `voice` (cleaned to its letters, numbers and "_") in `repoDirectory`
  // ("voices/" for Mandarin), fetched when missing. Throws ZododiVavError::downloadFailed
  // ("Invalid voice name: ..." or a refused body), AssetDownloader::Error,
  // ModelRegistry::Error, platform::net::TransportError or
  // std::filesystem::filesystem_error.
  static std::filesystem::path ensureVoicePack(std::string_view voice, const std::filesystem::path& repoDirectory,
                                               ZododiVavVariant variant);

  // The Mandarin pinyin dictionaries in `repoDirectory`/"g2p"; throws like
  // ensureVoicePack. The progress handler is not used.
  static std::filesystem::path ensureMandarinG2P(const std::filesystem::path& repoDirectory,
                                                 const DownloadUtils::ProgressHandler& progressHandler = {});
  // The Jieba HMM tables in `repoDirectory`/"g2p"; absent (with a warning) on any failure.
  static std::optional<std::filesystem::path> ensureMandarinJiebaHmm(const std::filesystem::path& repoDirectory);
  // The g2pW files in `repoDirectory`/"g2pw"; absent (with an info line) on any failure
  // or when "g2pw.mlmodelc" is missing there.
  static std::optional<std::filesystem::path> ensureMandarinG2pw(const std::filesystem::path& repoDirectory);

  static const AppLogger& logger();
};

}  // namespace VoxLattice
