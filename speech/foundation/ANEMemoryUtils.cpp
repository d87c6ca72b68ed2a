/*
 * Builds model arrays whose last dimension is padded to a tile multiple: strides come from the
 * shape, memory is allocated aligned with its size rounded up to the alignment, and views reuse a
 * source's memory after bounds checks. The copies and the float16 conversion work through these
 * strided layouts.
 */
#include "speech/foundation/ANEMemoryUtils.h"

#include <cstring>
#include <limits>
#include <new>

#include "speech/foundation/AppLogger.h"

namespace VoxLattice::ANEMemoryUtils {

namespace {

// strides[0] x shape[0] (0 for an empty shape); absent when negative or overflowing.
std::optional<std::int64_t> paddedExtent(std::span<const std::int64_t> shape, std::span<const std::int64_t> strides) {
  if (shape.empty()) return 0;
  for (auto d : shape)
    if (d < 0) return std::nullopt;
  for (auto s : strides)
    if (s < 0) return std::nullopt;
  // Keeps strides[0] x shape[0] at or below a sixteenth of the int64 maximum, so a later multiply
  // by an element size of at most 8 bytes stays in range.
  if (shape[0] != 0 && strides[0] > std::numeric_limits<std::int64_t>::max() / 16 / shape[0]) return std::nullopt;
  return strides[0] * shape[0];
}

}  // namespace

std::vector<std::int64_t> calculateOptimalStrides(std::span<const std::int64_t> shape) {
  if (shape.empty()) return {};
  const std::int64_t last = shape.back();
  // Rounds the last dimension up to a multiple of the tile: with a tile of 16, 3 becomes 16 and 32
  // stays 32.
  const std::int64_t padded = last % aneTileSize == 0 ? last : (last / aneTileSize + 1) * aneTileSize;
  std::vector<std::int64_t> strides(shape.size(), 1);
  if (shape.size() >= 2) {
    // Only rank 2 and above get padded rows; a rank-1 shape keeps stride {1}. Example: {2, 3, 5}
    // gives strides {48, 16, 1}.
    strides[shape.size() - 2] = padded;
    for (std::size_t i = shape.size() - 2; i > 0; --i) strides[i - 1] = strides[i] * shape[i];
  }
  return strides;
}

std::size_t getElementSize(MLMultiArrayDataType dataType) {
  switch (dataType) {
    case MLMultiArrayDataType::float16: return 2;
    case MLMultiArrayDataType::float64: return 8;
    // Every other type, float32 and int32 included, is taken as 4 bytes.
    default: return 4;
  }
}

MLMultiArray createAlignedArray(std::span<const std::int64_t> shape, MLMultiArrayDataType dataType, bool zeroClear) {
  const auto strides = calculateOptimalStrides(shape);
  const auto elements = paddedExtent(shape, strides);
  if (!elements) throw ANEMemoryError::allocationFailed();
  std::size_t bytes = static_cast<std::size_t>(*elements) * getElementSize(dataType);
  // Example: {2, 3} float32 pads to 32 elements, or 128 bytes, which is then rounded up to a
  // multiple of the alignment.
  bytes = (bytes + aneAlignment - 1) / aneAlignment * aneAlignment;
  if (bytes == 0) bytes = aneAlignment;
  // The nothrow form returns null instead of throwing, so a failure becomes ANEMemoryError;
  // freeing must use the matching aligned delete, as release does.
  void* memory = ::operator new(bytes, std::align_val_t(aneAlignment), std::nothrow);
  if (memory == nullptr) throw ANEMemoryError::allocationFailed();
  if (zeroClear) std::memset(memory, 0, bytes);
  auto release = [](void* p) { ::operator delete(p, std::align_val_t(aneAlignment)); };
  try {
    return MLMultiArray(memory, {shape.begin(), shape.end()}, dataType, strides, release);
  } catch (...) {
    release(memory);  // the array never took the block
    throw;
  }
}

MLMultiArray createZeroCopyView(const MLMultiArray& source, std::int64_t offset, std::span<const std::int64_t> shape,
                                std::optional<std::vector<std::int64_t>> strides) {
  const std::vector<std::int64_t> viewStrides = strides ? *strides : calculateOptimalStrides(shape);
  if (viewStrides.size() != shape.size()) throw ANEMemoryError::invalidShape();
  const auto viewExtent = paddedExtent(shape, viewStrides);
  const auto sourceExtent = paddedExtent(source.shape(), source.strides());
  // Both padded extents must exist, and the view's extent must fit after the offset.
  if (!viewExtent || !sourceExtent || offset < 0 || offset > *sourceExtent - *viewExtent)
    throw ANEMemoryError::invalidShape();
  // The elements the view really addresses must also lie in memory the source addresses.
  MLMultiArray probe(source.dataPointer(), {shape.begin(), shape.end()}, source.dataType(), viewStrides, nullptr);
  // The probe has no deallocator and is only measured, never returned.
  if (probe.count() > 0 && offset + probe.extent() > source.extent()) throw ANEMemoryError::invalidShape();
  void* start =
      static_cast<char*>(source.dataPointer()) + offset * static_cast<std::int64_t>(getElementSize(source.dataType()));
  // No deallocator of its own: the view only keeps the source alive.
  return MLMultiArray(start, {shape.begin(), shape.end()}, source.dataType(), viewStrides, [keep = source](void*) {});
}

void strideAwareCopy(const MLMultiArray& from, const MLMultiArray& to) {
  if (from.shape().empty()) return;
  // Needs equal shapes and types and an innermost stride of 1 on both sides; anything else is
  // logged and skipped, leaving to unchanged.
  if (from.shape() != to.shape() || from.dataType() != to.dataType() || from.strides().back() != 1 ||
      to.strides().back() != 1) {
    AppLogger("ANEMemoryUtils").warning("strideAwareCopy refused: " + from.description() + " to " + to.description());
    return;
  }
  const std::size_t z = getElementSize(from.dataType());
  if (from.strides() == to.strides()) {
    // Same layout: one block over everything the arrays address, inner padding included.
    std::memmove(to.dataPointer(), from.dataPointer(), static_cast<std::size_t>(from.extent()) * z);
    return;
  }
  to.copyElements(from);  // row by row through both stride lists
}

MLMultiArray convertToFloat16(const MLMultiArray& array) {
  if (array.dataType() != MLMultiArrayDataType::float32) throw ANEMemoryError::unsupportedDataType();
  // There is no zero fill here: copyElements then writes each logical element.
  MLMultiArray result = createAlignedArray(array.shape(), MLMultiArrayDataType::float16, false);
  result.copyElements(array);  // element by element through both layouts, round to nearest even
  return result;
}

}  // namespace VoxLattice::ANEMemoryUtils
