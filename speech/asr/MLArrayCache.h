#pragma once
// A pool of model input arrays keyed by shape and element type, so a recogniser takes
// its arrays from the pool instead of allocating (and zero-filling) new aligned arrays
// for every pass. Reuse is last in, first out; returned arrays are zeroed. One
// process-wide instance, `sharedMLArrayCache()`, serves the batch recogniser.
//
//   auto& pool = VoxLattice::sharedMLArrayCache();
//   pool.prewarm({{{1, 240000}, MLMultiArrayDataType::float32}});
//   MLMultiArray audio = pool.getArray({1, 240000}, MLMultiArrayDataType::float32);
//   ...  // predict
//   pool.returnArray(audio);   // not used by the caller afterwards
//
// Calls run one at a time (one lock); the arrays themselves belong to one caller at a
// time.

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/ml/MLModel.h"

namespace VoxLattice {

class MLArrayCache {
 public:
  using MLMultiArray = platform::ml::MLMultiArray;
  using MLMultiArrayDataType = platform::ml::MLMultiArrayDataType;

  struct CacheKey {
    std::vector<std::int64_t> shape;
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
    bool operator==(const CacheKey&) const = default;
  };
  struct CacheKeyHash {
    std::size_t operator()(const CacheKey& key) const;
  };
  using ShapeRequest = std::pair<std::vector<std::int64_t>, MLMultiArrayDataType>;

  // The pool's total budget of arrays (100 for the shared instance). Per-key limits
  // are this budget divided by the number of keys.
  explicit MLArrayCache(int maxCacheSize = 100);

  // The last array returned under this shape and type (all zeros), or a new zero-filled
  // aligned array, which the pool does not record. Throws the error of
  // ANEMemoryUtils::createAlignedArray when a new array cannot be made.
  MLMultiArray getArray(std::span<const std::int64_t> shape, MLMultiArrayDataType dataType);
  // Zeroes the array and keeps it when its key holds fewer than budget / keys arrays
  // (keys counted before a new key is added; at least 1 as divisor); else drops it.
  void returnArray(const MLMultiArray& array);
  // For each entry, min(5, budget / entries) new zeroed arrays replace the key's list
  // (a failed allocation keeps the key's old list); over `budget` entries, every key
  // gets an empty list. Never fails.
  void prewarm(const std::vector<ShapeRequest>& shapes);
  // Forgets every key and array.
  void clear();

  int maxCacheSize() const { return maxCacheSize_; }
  // How many arrays the pool holds under a key (for tests and diagnostics).
  std::size_t pooledCount(std::span<const std::int64_t> shape, MLMultiArrayDataType dataType) const;
  std::size_t keyCount() const;

 private:
  mutable std::mutex mutex_;  // guards cache_
  std::unordered_map<CacheKey, std::vector<MLMultiArray>, CacheKeyHash> cache_;
  const int maxCacheSize_;
};

// The process-wide pool (budget 100), made on first use and never destroyed.
MLArrayCache& sharedMLArrayCache();

// A prediction run on another thread; the future gives the outputs or the model's error
// unchanged. The input values are taken (not copied: arrays are shared) before return.
std::future<platform::ml::MLDictionaryFeatureProvider> compatPrediction(
    std::shared_ptr<const platform::ml::MLModel> model, const platform::ml::MLFeatureProvider& input,
    platform::ml::MLPredictionOptions options);

}  // namespace VoxLattice
