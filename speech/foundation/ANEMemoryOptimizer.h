#pragma once
// A keyed pool of aligned model arrays under a lock, with a Float copy into arrays and
// offset views. Each model-running component owns one (a field named
// `memoryOptimizer`); there is no shared instance.
//
//   VoxLattice::ANEMemoryOptimizer memoryOptimizer;
//   auto audio = memoryOptimizer.getPooledBuffer("audio", {1, 160000}, MLMultiArrayDataType::float32);
//   memoryOptimizer.optimizedCopy(samples, audio, 0, true);
//
// The pool is guarded; the arrays are not: all users of one key share one array.

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/MLMultiArray.h"

namespace VoxLattice {

class ANEMemoryOptimizer {
 public:
  using MLMultiArray = platform::ml::MLMultiArray;
  using MLMultiArrayDataType = platform::ml::MLMultiArrayDataType;

  static constexpr std::size_t aneAlignment = 64;
  static constexpr std::int64_t aneTileSize = 16;

  ANEMemoryOptimizer() = default;

  // A zeroed aligned array; any failure throws DiarizerError::memoryAllocationFailed.
  MLMultiArray createAlignedArray(std::span<const std::int64_t> shape, MLMultiArrayDataType dataType) const;
  // The pooled array under `key` when its shape and type match (contents as the last
  // user left them); otherwise a new zeroed array stored under the key. A failure
  // leaves the pool unchanged and throws DiarizerError::memoryAllocationFailed.
  MLMultiArray getPooledBuffer(const std::string& key, std::span<const std::int64_t> shape,
                               MLMultiArrayDataType dataType);
  // A new zeroed array stored under `key`, replacing any previous one.
  MLMultiArray initializePooledBuffer(const std::string& key, std::span<const std::int64_t> shape,
                                      MLMultiArrayDataType dataType);
  void clearBufferPool();

  // Copies samples into a Float32 array from logical element `offset` on (strides
  // honoured, padding never written): n = min(count - offset, samples); with `pad`,
  // elements offset + n ..< count become 0. Another element type, or an offset outside
  // 0...count, changes nothing.
  void optimizedCopy(std::span<const float> samples, const MLMultiArray& destination, std::int64_t offset,
                     bool pad) const;

  // A view of `shape` (optimal strides) over `source`'s memory from element `offset`.
  // Throws DiarizerError::invalidArrayBounds when the view's padded extent would reach
  // past the source's elements.
  MLMultiArray createZeroCopyView(const MLMultiArray& source, std::span<const std::int64_t> shape,
                                  std::int64_t offset) const;

 private:
  std::mutex bufferLock_;                           // guards bufferPool_
  std::map<std::string, MLMultiArray> bufferPool_;  // key -> pooled array (shared with its users)
};

}  // namespace VoxLattice
