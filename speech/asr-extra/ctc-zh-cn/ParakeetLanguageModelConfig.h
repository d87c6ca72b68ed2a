#pragma once
// What differs between the languages of the Parakeet-family recognisers: the hub
// repository, the file names of the models and vocabulary, whether an 8-bit and a
// 32-bit encoder both exist, and the labels of logs and errors.
//
//   const ParakeetLanguageModelConfig& config = CtcZhCnConfig::config();
//   auto models = ParakeetLanguageModels::downloadAndLoad(config);

#include <cstdint>
#include <optional>
#include <string>

#include "speech/foundation/Repo.h"

namespace VoxLattice {

struct ParakeetLanguageModelConfig {
  std::int64_t blankId = 0;
  Repo repository = Repo::parakeetCtcZhCn;
  std::string languageLabel;     // in log and error texts
  std::string loggerCategory;    // logging category of the bundle
  std::string preprocessorFile;  // compiled model folder names
  std::string encoderFile;       // the 8-bit encoder when both exist
  std::string decoderFile;
  std::string vocabularyFile;
  std::optional<std::string> jointFile;  // absent for CTC models
  bool supportsInt8Encoder = false;      // an 8-bit and a 32-bit encoder both exist
  std::optional<std::string> encoderFp32File;

  bool operator==(const ParakeetLanguageModelConfig&) const = default;
};

}  // namespace VoxLattice
