/*
 * Pools model input arrays by shape and element type behind one mutex. getArray takes the most
 * recently returned array for a key, or makes a new zero-filled aligned array that the pool does
 * not record. returnArray zeroes an array and keeps it only while its key is under its share of
 * the budget. That share is the budget divided by the current number of keys, so new keys lower
 * the limit for later returns but never trim lists already held. The file also holds the
 * process-wide instance and compatPrediction, which runs a prediction on its own thread.
 */
#include "speech/asr/MLArrayCache.h"

#include <algorithm>

#include "speech/foundation/ANEMemoryUtils.h"

namespace VoxLattice {

using platform::ml::MLMultiArray;

// Starts from the data type's hash, then folds in each dimension in order: multiply by 1000003,
// then xor.
std::size_t MLArrayCache::CacheKeyHash::operator()(const CacheKey& key) const {
  std::size_t h = std::hash<std::int32_t>()(static_cast<std::int32_t>(key.dataType));
  for (auto d : key.shape) h = h * 1000003u ^ std::hash<std::int64_t>()(d);
  return h;
}

// A negative budget becomes 0, which gives a limit of 0, so returnArray drops every array.
MLArrayCache::MLArrayCache(int maxCacheSize) : maxCacheSize_(std::max(0, maxCacheSize)) {}

MLMultiArray MLArrayCache::getArray(std::span<const std::int64_t> shape, MLMultiArrayDataType dataType) {
  {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(CacheKey{{shape.begin(), shape.end()}, dataType});
    // A key whose list is empty, such as one left by an over-budget prewarm, falls through to a
    // new allocation.
    if (it != cache_.end() && !it->second.empty()) {
      // Taking from the back makes reuse last in, first out.
      MLMultiArray array = std::move(it->second.back());
      it->second.pop_back();
      return array;
    }
  }
  // Allocates outside the lock, so other callers are not blocked while the array is made.
  return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
}

void MLArrayCache::returnArray(const MLMultiArray& array) {
  std::lock_guard lock(mutex_);
  CacheKey key{array.shape(), array.dataType()};
  auto it = cache_.find(key);
  // The divisor counts keys before a new key is added, and is at least 1 on an empty map. With a
  // budget of 100, one key may hold 100 arrays, and two keys may hold 50 each.
  const std::size_t keys = std::max<std::size_t>(cache_.size(), 1);
  const std::size_t limit = static_cast<std::size_t>(maxCacheSize_) / keys;
  const std::size_t current = it == cache_.end() ? 0 : it->second.size();
  if (current >= limit) return;  // over the share: the pool keeps no reference
  // The array is zeroed before it is stored, so getArray hands out zeros even if the caller wrote
  // into it.
  array.fill(0);
  cache_[std::move(key)].push_back(array);
}

void MLArrayCache::prewarm(const std::vector<ShapeRequest>& shapes) {
  const std::size_t n = shapes.size();
  if (n == 0) return;
  // With a budget of 100, 3 entries get min(5, 33) = 5 arrays each, 21 entries get 100 / 21 = 4,
  // and 101 entries get 0.
  const std::size_t perKey = std::min<std::size_t>(5, static_cast<std::size_t>(maxCacheSize_) / n);
  for (const auto& [shape, dataType] : shapes) {
    CacheKey key{shape, dataType};
    // Over budget, each key gets an empty list and nothing is allocated.
    if (n > static_cast<std::size_t>(maxCacheSize_)) {
      std::lock_guard lock(mutex_);
      cache_[std::move(key)] = {};
      continue;
    }
    std::vector<MLMultiArray> arrays;
    try {
      // If any allocation fails, the arrays already made for this entry are discarded.
      for (std::size_t i = 0; i < perKey; ++i)
        arrays.push_back(ANEMemoryUtils::createAlignedArray(shape, dataType, true));
    } catch (const std::exception&) {
      continue;  // this entry keeps its previous list
    }
    std::lock_guard lock(mutex_);
    // Assigns rather than appends, so a second prewarm keeps the same count per key.
    cache_[std::move(key)] = std::move(arrays);
  }
}

void MLArrayCache::clear() {
  std::lock_guard lock(mutex_);
  cache_.clear();
}

std::size_t MLArrayCache::pooledCount(std::span<const std::int64_t> shape, MLMultiArrayDataType dataType) const {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(CacheKey{{shape.begin(), shape.end()}, dataType});
  return it == cache_.end() ? 0 : it->second.size();
}

std::size_t MLArrayCache::keyCount() const {
  std::lock_guard lock(mutex_);
  return cache_.size();
}

MLArrayCache& sharedMLArrayCache() {
  static auto* cache = new MLArrayCache(100);  // never destroyed: callers may run during exit
  return *cache;
}

std::future<platform::ml::MLDictionaryFeatureProvider> compatPrediction(
    std::shared_ptr<const platform::ml::MLModel> model, const platform::ml::MLFeatureProvider& input,
    platform::ml::MLPredictionOptions options) {
  // Collects every feature that has a value before returning; names without a value are skipped.
  std::map<std::string, platform::ml::MLFeatureValue> values;
  for (const auto& name : input.featureNames())
    if (auto value = input.featureValue(name)) values.emplace(name, *value);
  // std::launch::async forces a new thread. An exception from prediction is stored in the future
  // and rethrown by get().
  return std::async(std::launch::async,
                    [model = std::move(model), inputs = platform::ml::MLDictionaryFeatureProvider(std::move(values)),
                     options = std::move(options)] { return model->prediction(inputs, options); });
}

}  // namespace VoxLattice
