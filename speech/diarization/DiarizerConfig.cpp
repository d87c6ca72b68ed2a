#include "speech/diarization/DiarizerConfig.h"

namespace VoxLattice {

// Built once on the first call and shared by reference after that.
const DiarizerConfig& DiarizerConfig::defaultConfig() {
  static const DiarizerConfig config;
  return config;
}

}  // namespace VoxLattice
