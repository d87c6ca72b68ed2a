#include "speech/foundation/SortformerConfig.h"

namespace VoxLattice {

using ModelNames::Sortformer::Variant;

bool SortformerConfig::isCompatible(const SortformerConfig& other) const {
  return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen && spkcacheLen == other.spkcacheLen;
}

// The fast presets: 0.48 s core and 0.56 s look-ahead per chunk.
const SortformerConfig& SortformerConfig::defaultConfig() {
  static const SortformerConfig config{.modelVariant = Variant::fastV2_1};
  return config;
}
const SortformerConfig& SortformerConfig::fastV2() {
  static const SortformerConfig config{.modelVariant = Variant::fastV2};
  return config;
}
const SortformerConfig& SortformerConfig::fastV2_1() {
  static const SortformerConfig config{.modelVariant = Variant::fastV2_1};
  return config;
}

// The balanced presets keep the fast chunk geometry with a FIFO as long as the cache.
const SortformerConfig& SortformerConfig::balancedV2() {
  static const SortformerConfig config{
      .modelVariant = Variant::balancedV2, .fifoLen = 188, .spkcacheLen = 188, .spkcacheUpdatePeriod = 144};
  return config;
}
const SortformerConfig& SortformerConfig::balancedV2_1() {
  static const SortformerConfig config{
      .modelVariant = Variant::balancedV2_1, .fifoLen = 188, .spkcacheLen = 188, .spkcacheUpdatePeriod = 144};
  return config;
}

// The high-context presets: 27.2 s core and 3.2 s look-ahead per chunk.
const SortformerConfig& SortformerConfig::highContextV2() {
  static const SortformerConfig config{.modelVariant = Variant::highContextV2,
                                       .chunkLen = 340,
                                       .chunkLeftContext = 1,
                                       .chunkRightContext = 40,
                                       .fifoLen = 40,
                                       .spkcacheLen = 188,
                                       .spkcacheUpdatePeriod = 340};
  return config;
}
const SortformerConfig& SortformerConfig::highContextV2_1() {
  static const SortformerConfig config{.modelVariant = Variant::highContextV2_1,
                                       .chunkLen = 340,
                                       .chunkLeftContext = 1,
                                       .chunkRightContext = 40,
                                       .fifoLen = 40,
                                       .spkcacheLen = 188,
                                       .spkcacheUpdatePeriod = 340};
  return config;
}

}  // namespace VoxLattice
