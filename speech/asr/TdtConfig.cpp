#include "speech/asr/TdtConfig.h"

namespace VoxLattice {

const TdtConfig& TdtConfig::defaultConfig() {
  // The function-local static is built once, on first call.
  static const TdtConfig config{};
  return config;
}

}  // namespace VoxLattice
