#pragma once
// Makes sure the files of the PocketTTS voice are on disk: a language pack (hub folder
// "v2/<language>"), the bos_before_voice.bin of a pack fetched before that file existed,
// the Mimi encoder for voice cloning, and single voice files. Everything lands below
// `<base>/Models/pocket-tts`, the base being the caller's folder or
// ~/.cache/voxlattice.
//
//   auto pack = PocketTtsResourceDownloader::ensureModels(PocketTtsLanguage::english, std::nullopt,
//                                                         PocketTtsPrecision::fp16);
//   // ~/.cache/voxlattice/Models/pocket-tts/v2/english
//
// Folders come through DownloadUtils; single files are one authenticated GET each,
// written atomically. An entry that exists counts as present for good. Nothing retries.

#include <filesystem>
#include <optional>
#include <string_view>

#include "speech/foundation/AppLogger.h"
#include "speech/foundation/DownloadUtils.h"
#include "speech/foundation/PocketTtsPrecision.h"
#include "speech/tts/pockettts/PocketTtsLanguage.h"
#include "speech/tts/pockettts/PocketTtsVoiceData.h"

namespace VoxLattice {

class PocketTtsResourceDownloader {
 public:
  PocketTtsResourceDownloader() = delete;

  // The language pack folder. A pack holding the precision's five required entries is
  // used as it is (after a backfill of bos_before_voice.bin whose failure only warns);
  // otherwise the pack is downloaded and the other precision's flow step removed.
  // Throws what DownloadUtils throws, or std::filesystem::filesystem_error.
  static std::filesystem::path ensureModels(PocketTtsLanguage language,
                                            const std::optional<std::filesystem::path>& directory,
                                            PocketTtsPrecision precision,
                                            const DownloadUtils::ProgressHandler& progressHandler = {});

  // `<repository>/mimi_encoderv2.mlmodelc`, downloaded when missing. Throws
  // PocketTTSError::downloadFailed when the download leaves it missing.
  static std::filesystem::path ensureMimiEncoder(const std::optional<std::filesystem::path>& directory);

  // The voice of constants_bin, fetched first when its file is missing. Throws
  // PocketTTSError::processingFailed for a name without letters, numbers or "_",
  // AssetDownloader::Error for a refused fetch, PocketTtsConstantsLoader::LoadError.
  static PocketTtsVoiceData ensureVoice(std::string_view voiceName, PocketTtsLanguage language,
                                        const std::filesystem::path& languageRoot);

  static const AppLogger& logger();
};

}  // namespace VoxLattice
