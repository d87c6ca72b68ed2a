/*
 * Wraps the aligned-array utilities for a model component: a mutex-guarded map keeps one array per
 * key, reused while the requested shape and type match; a copy writes float samples into a
 * possibly padded array; and a view addresses part of a source's memory without copying. Utility
 * failures surface as DiarizerError.
 */
#include "speech/foundation/ANEMemoryOptimizer.h"

#include <algorithm>
#include <cstring>

#include "speech/foundation/ANEMemoryUtils.h"
#include "speech/foundation/DiarizerError.h"

namespace VoxLattice {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

MLMultiArray ANEMemoryOptimizer::createAlignedArray(std::span<const std::int64_t> shape,
                                                    MLMultiArrayDataType dataType) const {
  try {
    return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
  } catch (const std::exception&) {
    throw DiarizerError::memoryAllocationFailed();
  }
}

MLMultiArray ANEMemoryOptimizer::getPooledBuffer(const std::string& key, std::span<const std::int64_t> shape,
                                                 MLMultiArrayDataType dataType) {
  std::lock_guard lock(bufferLock_);
  auto it = bufferPool_.find(key);
  // Reuse needs the same type and a shape that is equal element by element, so {2, 3} and {6}
  // differ even though their counts match.
  if (it != bufferPool_.end() && it->second.dataType() == dataType &&
      std::equal(shape.begin(), shape.end(), it->second.shape().begin(), it->second.shape().end()))
    return it->second;
  MLMultiArray array = createAlignedArray(shape, dataType);
  bufferPool_.insert_or_assign(key, array);
  return array;
}

MLMultiArray ANEMemoryOptimizer::initializePooledBuffer(const std::string& key, std::span<const std::int64_t> shape,
                                                        MLMultiArrayDataType dataType) {
  std::lock_guard lock(bufferLock_);
  MLMultiArray array = createAlignedArray(shape, dataType);
  bufferPool_.insert_or_assign(key, array);
  return array;
}

void ANEMemoryOptimizer::clearBufferPool() {
  std::lock_guard lock(bufferLock_);
  bufferPool_.clear();
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> samples, const MLMultiArray& destination,
                                       std::int64_t offset, bool pad) const {
  if (destination.dataType() != MLMultiArrayDataType::float32) return;
  const std::int64_t count = destination.count();
  // offset == count passes this check, but with n = 0 it neither copies nor pads anything.
  if (offset < 0 || offset > count) return;
  const std::int64_t n = std::min<std::int64_t>(count - offset, static_cast<std::int64_t>(samples.size()));
  float* data = destination.data<float>();
  if (destination.isContiguous()) {
    if (n > 0) std::memcpy(data + offset, samples.data(), static_cast<std::size_t>(n) * sizeof(float));
    if (pad && offset + n < count) std::fill(data + offset + n, data + count, 0.0f);
    return;
  }
  // Padded layout: walk the logical elements row by row through the strides.
  const auto& shape = destination.shape();
  const auto& strides = destination.strides();
  // Without pad the walk stops after the last copied element; with pad it runs on to count,
  // zeroing the rest.
  const std::int64_t end = pad ? count : offset + n;
  const std::int64_t row = shape.back();
  for (std::int64_t first = offset; first < end;) {
    // Offset of logical element `first`, and how far its row goes.
    std::int64_t rest = first, at = 0;
    // Turns the logical index into per-dimension indices, last dimension first, and sums each
    // index times its stride. Example: shape {2, 3} with strides {16, 1} and index 3 gives 0 x 1 +
    // 1 x 16 = 16.
    for (std::size_t d = shape.size(); d > 0; --d) {
      at += (rest % shape[d - 1]) * strides[d - 1];
      rest /= shape[d - 1];
    }
    // The run stops at the end of the row, because the next element lies past the row's padding.
    const std::int64_t inRow = std::min(row - first % row, end - first);
    for (std::int64_t k = 0; k < inRow; ++k) {
      const std::int64_t logical = first + k;
      data[at + k * strides.back()] = logical < offset + n ? samples[static_cast<std::size_t>(logical - offset)] : 0.0f;
    }
    first += inRow;
  }
}

MLMultiArray ANEMemoryOptimizer::createZeroCopyView(const MLMultiArray& source, std::span<const std::int64_t> shape,
                                                    std::int64_t offset) const {
  const auto strides = ANEMemoryUtils::calculateOptimalStrides(shape);
  // The view's padded extent (what its strides can reach), not its bare element count.
  std::int64_t viewExtent = 1;
  for (auto d : shape)
    if (d < 0) throw DiarizerError::invalidArrayBounds();
  if (!shape.empty()) {
    MLMultiArray probe(source.dataPointer(), {shape.begin(), shape.end()}, source.dataType(), strides, nullptr);
    // An empty view needs no room; otherwise it takes the larger of what its strides address and
    // its padded rows, so {2, 3} with strides {16, 1} needs 32.
    viewExtent = probe.count() == 0 ? 0 : std::max(probe.extent(), strides[0] * shape[0]);
  }
  const std::int64_t sourceElements = std::min(source.count(), source.extent());
  // Example: 10 source elements and a view of 4 allow offsets 0 to 6.
  if (offset < 0 || offset > sourceElements - viewExtent) throw DiarizerError::invalidArrayBounds();
  void* start = static_cast<char*>(source.dataPointer()) + offset * static_cast<std::int64_t>(source.elementSize());
  // The deallocator frees nothing; its captured copy of source keeps the memory alive as long as
  // the view.
  return MLMultiArray(start, {shape.begin(), shape.end()}, source.dataType(), strides, [keep = source](void*) {});
}

}  // namespace VoxLattice
