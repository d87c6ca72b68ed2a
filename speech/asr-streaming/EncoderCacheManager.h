#pragma once
// Zero-filled model arrays and the three encoder caches (channel, time, length) that the
// cache-aware streaming engines start or restart their encoder state with.
//
//   using VoxLattice::EncoderCacheManager;
//   auto caches = EncoderCacheManager::createInitialCaches({{17, 1, 70, 512}, {17, 1, 512, 8}, {1}});
//   // caches.channel, caches.time: float32 zeros; caches.len: int32 zero

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLMultiArray.h"

namespace VoxLattice::EncoderCacheManager {

struct CacheConfig {
  std::vector<std::int64_t> channelShape;
  std::vector<std::int64_t> timeShape;
  std::vector<std::int64_t> lenShape;

  bool operator==(const CacheConfig&) const = default;
};

struct Caches {
  platform::ml::MLMultiArray channel;  // float32
  platform::ml::MLMultiArray time;     // float32
  platform::ml::MLMultiArray len;      // int32
};

struct ExtractedCaches {
  std::optional<platform::ml::MLMultiArray> channel;
  std::optional<platform::ml::MLMultiArray> time;
  std::optional<platform::ml::MLMultiArray> len;
};

// A new array of the shape and type with every element 0. Throws the runtime's
// MLError for a bad shape or a failed allocation.
platform::ml::MLMultiArray createZeroArray(const std::vector<std::int64_t>& shape,
                                           platform::ml::MLMultiArrayDataType dataType);

// Channel and time caches as float32, the length as int32, all zero, created in that
// order. Any creation error is rethrown.
Caches createInitialCaches(const CacheConfig& config);

// For each name, the output's multi-array of that name when it has one.
ExtractedCaches extractCachesFromOutput(const platform::ml::MLFeatureProvider& output, const std::string& channelKey,
                                        const std::string& timeKey, const std::string& lenKey);

}  // namespace VoxLattice::EncoderCacheManager
