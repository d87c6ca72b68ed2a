/*
 * Returns one function-local static built from the member defaults.
 */
#include "speech/vad/VadConfig.h"

namespace VoxLattice {

const VadConfig& VadConfig::defaultConfig() {
  static const VadConfig config{};
  return config;
}

}  // namespace VoxLattice
