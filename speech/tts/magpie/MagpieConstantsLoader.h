#pragma once
// Loads the Magpie "constants" folder: "constants.json" (optional, checked), the speaker
// files "speaker_0.npy" ... "speaker_4.npy", the codebook files
// "audio_embedding_<k>.npy" and the text end id from "tokenizer_metadata.json".
//
//   MagpieConstantsBundle bundle = MagpieConstantsLoader::load(repo / "constants");

#include <filesystem>

#include "speech/tts/magpie/MagpieConstantsBundle.h"

namespace VoxLattice {

class MagpieConstantsLoader {
 public:
  MagpieConstantsLoader() = delete;

  // Throws MagpieError: invalidConstants (a configuration that is not a JSON object or
  // that the voice cannot work with), modelFileNotFound (a speaker or codebook file),
  // invalidNpyFile (bad content or shape); a file that cannot be read is thrown as
  // std::filesystem::filesystem_error. A missing "constants.json" gives the defaults with
  // a warning.
  static MagpieConstantsBundle load(const std::filesystem::path& folder);

  // "eos_token_id", else "text_eos_id", when an integer of 32 bits; otherwise 0. Never fails.
  static std::int32_t loadTextEosId(const std::filesystem::path& folder);
};

}  // namespace VoxLattice
