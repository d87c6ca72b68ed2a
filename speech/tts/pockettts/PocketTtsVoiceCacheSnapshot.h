#pragma once
// A voice's saved self-attention caches, one per transformer layer, from which the
// model steps start instead of prefilling a voice prompt.

#include <cstdint>
#include <vector>

namespace VoxLattice {

struct PocketTtsVoiceCacheSnapshot {
  struct LayerCache {
    std::vector<float> cache;  // [2, 1, cacheSeqLen, 16, 64], row-major as stored
    std::int64_t offset = 0;   // the layer's offset tensor
    bool operator==(const LayerCache&) const = default;
  };

  std::vector<LayerCache> layers;  // layer 0, 1, 2, ...
  std::int64_t cacheSeqLen = 0;    // cached positions (dimension 2 of every cache)

  bool operator==(const PocketTtsVoiceCacheSnapshot&) const = default;
};

}  // namespace VoxLattice
