#pragma once
// Reads and checks the Magpie local transformer weights from "<folder>/local_transformer".
//
//   auto weights = MagpieLocalTransformerLoader::load(repo / "constants", bundle.config);

#include <filesystem>

#include "speech/tts/magpie/MagpieLocalTransformerWeights.h"
#include "speech/tts/magpie/MagpieModelConfig.h"

namespace VoxLattice {

class MagpieLocalTransformerLoader {
 public:
  MagpieLocalTransformerLoader() = delete;

  // Throws MagpieError: modelFileNotFound("local_transformer" or
  // "local_transformer/<file>"), invalidNpyFile (content or shape; the feed-forward files
  // accept a trailing kernel dimension of 1); an unreadable file is thrown as
  // std::filesystem::filesystem_error.
  static MagpieLocalTransformerWeights load(const std::filesystem::path& folder, const MagpieModelConfig& config);
};

}  // namespace VoxLattice
