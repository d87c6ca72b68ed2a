#include "platform/ml/internal/Tensor.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/ml/MLError.h"

namespace platform::ml::internal {

namespace {
// A tensor of more than 2^34 elements is refused outright; one that a graph computes
// may not pass 1 GiB (far above any speech model's values; a hostile graph asking
// for more gets an error instead of exhausting memory).
constexpr std::int64_t kMaxElements = std::int64_t{1} << 34;
constexpr std::size_t kMaxTensorBytes = std::size_t{1} << 30;
}  // namespace

namespace {
Tensor allocateUpTo(ElementType type, std::vector<std::int64_t> shape, std::size_t maxBytes) {
  Tensor t;
  if (!checkedCount(shape, t.count, kMaxElements))
    throw MLError::predictionFailed("tensor shape " + shapeString(shape) + " is invalid or too large");
  if (static_cast<std::size_t>(t.count) * sizeOf(type) > maxBytes)
    throw MLError::predictionFailed("a tensor of shape " + shapeString(shape) + " would pass the 1 GiB limit");
  const std::size_t size = std::max<std::size_t>(64, (static_cast<std::size_t>(t.count) * sizeOf(type) + 63) / 64 * 64);
  void* p = ::operator new(size, std::align_val_t(64), std::nothrow);
  if (p == nullptr) throw MLError::allocationFailed(size);
  t.buffer = std::shared_ptr<void>(p, [](void* q) { ::operator delete(q, std::align_val_t(64)); });
  t.data = p;
  t.type = type;
  t.shape = std::move(shape);
  return t;
}
}  // namespace

Tensor Tensor::allocate(ElementType type, std::vector<std::int64_t> shape) {
  return allocateUpTo(type, std::move(shape), kMaxTensorBytes);
}

Tensor Tensor::allocateLoaded(ElementType type, std::vector<std::int64_t> shape) {
  return allocateUpTo(type, std::move(shape), SIZE_MAX);
}

Tensor Tensor::zeros(ElementType type, std::vector<std::int64_t> shape) {
  Tensor t = allocate(type, std::move(shape));
  std::memset(t.data, 0, t.bytes());
  return t;
}

Tensor Tensor::wrap(ElementType type, std::vector<std::int64_t> shape, void* data, std::shared_ptr<void> owner) {
  Tensor t;
  if (!checkedCount(shape, t.count, kMaxElements))
    throw MLError::predictionFailed("tensor shape " + shapeString(shape) + " is invalid or too large");
  t.type = type;
  t.shape = std::move(shape);
  t.data = data;
  t.buffer = std::move(owner);
  return t;
}

Tensor Tensor::reshaped(std::vector<std::int64_t> newShape) const {
  Tensor t = *this;
  std::int64_t n = 0;
  if (!checkedCount(newShape, n, kMaxElements) || n != count)
    throw MLError::predictionFailed("cannot reshape " + shapeString(shape) + " to " + shapeString(newShape));
  t.shape = std::move(newShape);
  return t;
}

std::int64_t Tensor::intAt(std::int64_t i) const {
  switch (type) {
    case ElementType::i64: return as<std::int64_t>()[i];
    case ElementType::i32: return as<std::int32_t>()[i];
    default: {
      const double v = loadAsDouble(data, type, i);
      if (std::isnan(v) || v >= 9.2e18 || v <= -9.2e18) return 0;
      return static_cast<std::int64_t>(v);
    }
  }
}

std::vector<std::int64_t> toInts(const Tensor& t) {
  std::vector<std::int64_t> values(static_cast<std::size_t>(t.count));
  for (std::int64_t i = 0; i < t.count; ++i) values[static_cast<std::size_t>(i)] = t.intAt(i);
  return values;
}

}  // namespace platform::ml::internal
