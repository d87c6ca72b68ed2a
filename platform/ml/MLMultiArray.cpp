/*
 * Implements MLMultiArray as a handle to a shared, read-only Impl record that holds the layout,
 * the element type, a data pointer and an owner that frees the memory. Each constructor first
 * validates the layout with measure, which yields the element count and extent. It then either
 * allocates aligned, zeroed memory or wraps memory the caller provides. A view copies the source's
 * Impl, shifts the data pointer and keeps the same owner. Element access maps a tuple or linear
 * index through the strides to an element offset, and bulk work goes through
 * internal::copyStrided.
 */
#include "platform/ml/MLMultiArray.h"

#include <cassert>
#include <cstring>
#include <new>

#include "platform/ml/MLError.h"
#include "platform/ml/internal/ElementType.h"

namespace platform::ml {

// In a view, data lies past owner.get(), and owner stays empty for caller memory given without a
// deallocator; count and extent are cached from measure.
struct MLMultiArray::Impl {
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> strides;
  MLMultiArrayDataType dataType;
  void* data;
  std::shared_ptr<void> owner;  // keeps the memory alive; frees it with the last handle
  std::int64_t count;
  std::int64_t extent;
};

namespace {

using internal::checkedCount;
using internal::shapeString;

// Count and extent of a layout; throws for negative sizes or overflow.
void measure(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& strides, std::int64_t& count,
             std::int64_t& extent) {
  if (strides.size() != shape.size())
    throw MLError::invalidArray("shape " + shapeString(shape) + " and strides " + shapeString(strides) +
                                " differ in rank");
  if (!checkedCount(shape, count))
    throw MLError::invalidArray("shape " + shapeString(shape) + " has a negative dimension or too many elements");
  // Any zero dimension leaves extent 0 whatever the strides, so such an array allocates only one
  // alignment unit.
  if (count == 0) {
    extent = 0;
    return;
  }
  std::int64_t last = 0;
  // Capping the furthest offset at 2^50 elements keeps extent times element size (at most 8 bytes)
  // well inside int64 and size_t.
  constexpr std::int64_t kLimit = std::int64_t{1} << 50;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (strides[i] < 0) throw MLError::invalidArray("negative stride in " + shapeString(strides));
    // Dividing instead of multiplying checks last + (shape-1)*stride <= kLimit without
    // overflowing; e.g. shape {2, 3}, strides {16, 1} gives last 16 + 2 = 18, extent 19.
    if (strides[i] != 0 && shape[i] - 1 > (kLimit - last) / strides[i])
      throw MLError::invalidArray("strides " + shapeString(strides) + " address too much memory");
    last += (shape[i] - 1) * strides[i];
  }
  extent = last + 1;
}

// Rounds up to whole 64-byte units, so 19 float32 elements (76 bytes) get 128 bytes. The zeroing
// covers padding too, and the deleter must pass the same alignment it was allocated with.
std::shared_ptr<void> allocateAligned(std::size_t bytes) {
  // Never less than one alignment unit, and a whole number of them.
  const std::size_t size =
      bytes == 0 ? MLMultiArray::kAlignment
                 : (bytes + MLMultiArray::kAlignment - 1) / MLMultiArray::kAlignment * MLMultiArray::kAlignment;
  void* p = ::operator new(size, std::align_val_t(MLMultiArray::kAlignment), std::nothrow);
  if (p == nullptr) throw MLError::allocationFailed(size);
  std::memset(p, 0, size);
  return std::shared_ptr<void>(p, [](void* q) { ::operator delete(q, std::align_val_t(MLMultiArray::kAlignment)); });
}

}  // namespace

// Walks from the last dimension inward, e.g. {2, 3, 4} gives {12, 4, 1}; max(…, 1) keeps a zero
// dimension from zeroing the outer strides, so {2, 0, 4} gives {4, 4, 1}.
std::vector<std::int64_t> MLMultiArray::contiguousStrides(std::span<const std::int64_t> shape) {
  std::vector<std::int64_t> strides(shape.size(), 1);
  for (std::size_t i = shape.size(); i > 1; --i)
    strides[i - 2] = strides[i - 1] * std::max<std::int64_t>(shape[i - 1], 1);
  return strides;
}

MLMultiArray::MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType)
    : MLMultiArray(shape, dataType, contiguousStrides(shape)) {}

MLMultiArray::MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType,
                           std::vector<std::int64_t> strides) {
  auto impl = std::make_shared<Impl>();
  // Validation comes before allocation, so a bad layout throws without allocating, and shape and
  // strides are moved only after measure has read them.
  measure(shape, strides, impl->count, impl->extent);
  const auto bytes = static_cast<std::size_t>(impl->extent) * platform::ml::elementSize(dataType);
  impl->owner = allocateAligned(bytes);
  impl->data = impl->owner.get();
  impl->shape = std::move(shape);
  impl->strides = std::move(strides);
  impl->dataType = dataType;
  impl_ = std::move(impl);
}

MLMultiArray::MLMultiArray(void* dataPointer, std::vector<std::int64_t> shape, MLMultiArrayDataType dataType,
                           std::vector<std::int64_t> strides, Deallocator deallocator) {
  auto impl = std::make_shared<Impl>();
  measure(shape, strides, impl->count, impl->extent);
  // A null pointer is accepted only when there are no elements.
  if (dataPointer == nullptr && impl->count > 0) throw MLError::invalidArray("null data pointer");
  // With an empty deallocator, owner stays empty and nothing keeps the caller's memory alive.
  if (deallocator) impl->owner = std::shared_ptr<void>(dataPointer, std::move(deallocator));
  impl->data = dataPointer;
  impl->shape = std::move(shape);
  impl->strides = std::move(strides);
  impl->dataType = dataType;
  impl_ = std::move(impl);
}

MLMultiArray MLMultiArray::view(const MLMultiArray& source, std::int64_t elementOffset, std::vector<std::int64_t> shape,
                                std::vector<std::int64_t> strides) {
  // A rank-0 shape already matches empty strides, so only a non-empty shape gets row-major strides
  // filled in.
  if (strides.empty() && !shape.empty()) strides = contiguousStrides(shape);
  std::int64_t count = 0, extent = 0;
  measure(shape, strides, count, extent);
  // Checking elementOffset <= extent first keeps the subtraction non-negative. With the header's
  // padded array (extent 19), offset 16 with extent 3 fits (3 <= 3), but offset 17 throws.
  if (elementOffset < 0 || elementOffset > source.extent() || extent > source.extent() - elementOffset)
    throw MLError::invalidArray("view of " + std::to_string(extent) + " elements at offset " +
                                std::to_string(elementOffset) + " passes the source's " +
                                std::to_string(source.extent()) + " elements");
  MLMultiArray result = source;
  // Copying the whole Impl carries over the type and the owner, which keeps the source memory
  // alive for as long as the view exists.
  auto impl = std::make_shared<Impl>(*source.impl_);
  // The element offset is scaled by the element size because data is a byte address.
  impl->data = static_cast<char*>(source.impl_->data) + elementOffset * static_cast<std::int64_t>(source.elementSize());
  impl->shape = std::move(shape);
  impl->strides = std::move(strides);
  impl->count = count;
  impl->extent = extent;
  result.impl_ = std::move(impl);
  return result;
}

const std::vector<std::int64_t>& MLMultiArray::shape() const { return impl_->shape; }
const std::vector<std::int64_t>& MLMultiArray::strides() const { return impl_->strides; }
MLMultiArrayDataType MLMultiArray::dataType() const { return impl_->dataType; }
std::int64_t MLMultiArray::count() const { return impl_->count; }
std::int64_t MLMultiArray::extent() const { return impl_->extent; }
std::size_t MLMultiArray::elementSize() const { return platform::ml::elementSize(impl_->dataType); }
void* MLMultiArray::dataPointer() const { return impl_->data; }

bool MLMultiArray::isContiguous() const {
  const auto& shape = impl_->shape;
  const auto& strides = impl_->strides;
  std::int64_t expected = 1;
  for (std::size_t i = shape.size(); i > 0; --i) {
    // Dimensions of size 1 are skipped because their stride is never used; strides {3, 1} for
    // shape {2, 3} pass, while the padded {16, 1} fails.
    if (shape[i - 1] != 1 && strides[i - 1] != expected) return false;
    expected *= shape[i - 1];
  }
  return true;
}

void MLMultiArray::assertElementType(std::size_t size, bool floating, bool half) const {
  const auto t = impl_->dataType;
  // float16 matches any T flagged as half (std::uint16_t). When assert is compiled out, ok goes
  // unused and nothing is checked.
  [[maybe_unused]] const bool ok = (t == MLMultiArrayDataType::float16 && half) ||
                                   (t == MLMultiArrayDataType::float32 && floating && size == 4) ||
                                   (t == MLMultiArrayDataType::float64 && floating && size == 8) ||
                                   (t == MLMultiArrayDataType::int32 && !floating && !half && size == 4);
  assert(ok && "MLMultiArray::data<T>: T does not match the element type");
}

std::int64_t MLMultiArray::offsetOf(std::span<const std::int64_t> index) const {
  const auto& shape = impl_->shape;
  if (index.size() != shape.size())
    throw MLError::invalidArray("index of rank " + std::to_string(index.size()) + " for shape " + shapeString(shape));
  std::int64_t offset = 0;
  for (std::size_t i = 0; i < index.size(); ++i) {
    if (index[i] < 0 || index[i] >= shape[i])
      throw MLError::invalidArray("index " + shapeString(index) + " outside shape " + shapeString(shape));
    // E.g. index {1, 2} with strides {16, 1} gives 16 + 2 = 18.
    offset += index[i] * impl_->strides[i];
  }
  return offset;
}

namespace {
std::int64_t linearToOffset(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& strides,
                            std::int64_t count, std::int64_t linearIndex) {
  // With count 0, every index is rejected here, so the modulo below never divides by a zero
  // dimension.
  if (linearIndex < 0 || linearIndex >= count)
    throw MLError::invalidArray("linear index " + std::to_string(linearIndex) + " outside " + std::to_string(count) +
                                " elements");
  std::int64_t offset = 0;
  // Peels off the last dimension first, so the linear order is row-major. Linear 4 on shape {2,
  // 3}, strides {16, 1}: 4 % 3 = 1 gives 1, then 1 % 2 = 1 gives 16, for offset 17.
  for (std::size_t i = shape.size(); i > 0; --i) {
    offset += (linearIndex % shape[i - 1]) * strides[i - 1];
    linearIndex /= shape[i - 1];
  }
  return offset;
}
}  // namespace

double MLMultiArray::value(std::int64_t linearIndex) const {
  const auto offset = linearToOffset(impl_->shape, impl_->strides, impl_->count, linearIndex);
  return internal::loadAsDouble(impl_->data, internal::fromDataType(impl_->dataType), offset);
}

void MLMultiArray::setValue(std::int64_t linearIndex, double value) const {
  const auto offset = linearToOffset(impl_->shape, impl_->strides, impl_->count, linearIndex);
  internal::storeFromDouble(impl_->data, internal::fromDataType(impl_->dataType), offset, value);
}

void MLMultiArray::fill(double value) const {
  if (impl_->count == 0) return;
  const auto type = internal::fromDataType(impl_->dataType);
  // One element written, then copied over the layout with a zero source stride.
  alignas(8) unsigned char one[8];
  internal::storeFromDouble(one, type, 0, value);
  const std::vector<std::int64_t> zeroStrides(impl_->shape.size(), 0);
  // Zero source strides make every destination element read the same single element; padding is
  // not visited.
  internal::copyStrided(one, type, zeroStrides, impl_->data, type, impl_->strides, impl_->shape);
}

MLMultiArray MLMultiArray::contiguousCopy() const {
  MLMultiArray copy(impl_->shape, impl_->dataType);
  copy.copyElements(*this);
  return copy;
}

void MLMultiArray::copyElements(const MLMultiArray& source) const {
  if (source.shape() != shape())
    throw MLError::invalidArray("copy from shape " + shapeString(source.shape()) + " to shape " + shapeString(shape()));
  if (impl_->count == 0) return;
  // The same layout over the same memory is a copy onto itself, done directly. Different layouts
  // over shared memory could read elements already overwritten, so the data first goes through a
  // contiguous copy; the recursion ends because fresh memory never overlaps.
  if (overlaps(source) &&
      !(source.dataPointer() == dataPointer() && source.strides() == strides() && source.dataType() == dataType())) {
    // Overlapping but different layouts: go through a private copy.
    copyElements(source.contiguousCopy());
    return;
  }
  internal::copyStrided(source.dataPointer(), internal::fromDataType(source.dataType()), source.strides(), impl_->data,
                        internal::fromDataType(impl_->dataType), impl_->strides, impl_->shape);
}

bool MLMultiArray::overlaps(const MLMultiArray& other) const {
  // Compares half-open byte ranges [data, data + extent * elementSize); an empty array overlaps
  // nothing. Padding counts, so arrays that interleave without sharing an element still report
  // overlap.
  if (impl_->extent == 0 || other.impl_->extent == 0) return false;
  const auto* a = static_cast<const char*>(impl_->data);
  const auto* b = static_cast<const char*>(other.impl_->data);
  const auto* aEnd = a + impl_->extent * static_cast<std::int64_t>(elementSize());
  const auto* bEnd = b + other.impl_->extent * static_cast<std::int64_t>(other.elementSize());
  return a < bEnd && b < aEnd;
}

std::string MLMultiArray::description() const {
  return "MLMultiArray " + std::string(dataTypeName(impl_->dataType)) + " " + shapeString(impl_->shape) + " strides " +
         shapeString(impl_->strides);
}

}  // namespace platform::ml
