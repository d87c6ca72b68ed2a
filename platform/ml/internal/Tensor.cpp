#include "platform/ml/internal/Tensor.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/ml/MLError.h"
#include "platform/ml/internal/TensorArena.h"

namespace platform::ml::internal {

namespace {
// A tensor of more than 2^34 elements is refused outright; one that a graph computes
// may not pass 1 GiB (far above any speech model's values; a hostile graph asking
// for more gets an error instead of exhausting memory).
constexpr std::int64_t kMaxElements = std::int64_t{1} << 34;
constexpr std::size_t kMaxTensorBytes = std::size_t{1} << 30;
}  // namespace

namespace {

constexpr std::align_val_t kAlign{64};

// The deleter of every buffer allocated for a value: back to the arena it came from,
// or to the allocator.
struct BlockRelease {
  std::shared_ptr<TensorArena> arena;  // null: from the allocator
  std::shared_ptr<ArenaUsage> usage;
  std::size_t bytes = 0;
  void operator()(void* p) const {
    if (arena) arena->give(p, bytes, *usage);
    else ::operator delete(p, kAlign);
  }
};

// A buffer that may grow in place: `claimed` bytes from its start belong to tensors
// handed out so far; the rest up to `capacity` is free to claim.
struct Growth {
  void* data = nullptr;
  std::size_t capacity = 0;
  std::atomic<std::size_t> claimed{0};
  std::shared_ptr<void> storage;
  ~Growth();
};

// Growable buffers by data pointer, to find one from any tensor (or caller's array)
// whose data starts it.
struct GrowthRegistry {
  std::mutex mutex;
  std::unordered_map<const void*, std::weak_ptr<Growth>> byData;
};
GrowthRegistry& registry() {
  static GrowthRegistry* r = new GrowthRegistry;  // never destroyed: blocks may outlive statics
  return *r;
}
Growth::~Growth() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.byData.erase(data);
}

// Holds a growable buffer for one tensor over it.
struct GrowthRelease {
  std::shared_ptr<Growth> growth;
  void operator()(void*) { growth.reset(); }
};

Tensor allocateUpTo(ElementType type, std::vector<std::int64_t> shape, std::size_t maxBytes, std::size_t capacity = 0) {
  Tensor t;
  if (!checkedCount(shape, t.count, kMaxElements))
    throw MLError::predictionFailed("tensor shape " + shapeString(shape) + " is invalid or too large");
  if (static_cast<std::size_t>(t.count) * sizeOf(type) > maxBytes)
    throw MLError::predictionFailed("a tensor of shape " + shapeString(shape) + " would pass the 1 GiB limit");
  std::size_t size = std::max<std::size_t>(64, (static_cast<std::size_t>(t.count) * sizeOf(type) + 63) / 64 * 64);
  size = std::max(size, (std::min(capacity, maxBytes) + 63) / 64 * 64);
  ArenaScope* scope = ArenaScope::current();
  if (scope && scope->arena() && size >= TensorArena::kMinBlockBytes) {
    size = TensorArena::blockBytes(size);
    void* p = scope->arena()->take(size, *scope->usage());
    if (p == nullptr) throw MLError::allocationFailed(size);
    t.buffer = std::shared_ptr<void>(p, BlockRelease{scope->arena(), scope->usage(), size});
    t.data = p;
  } else {
    void* p = ::operator new(size, kAlign, std::nothrow);
    if (p == nullptr) throw MLError::allocationFailed(size);
    t.buffer = std::shared_ptr<void>(p, BlockRelease{nullptr, nullptr, size});
    t.data = p;
  }
  t.type = type;
  t.shape = std::move(shape);
  return t;
}

}  // namespace

Tensor Tensor::allocate(ElementType type, std::vector<std::int64_t> shape) {
  return allocateUpTo(type, std::move(shape), kMaxTensorBytes);
}

Tensor Tensor::allocateGrowable(ElementType type, std::vector<std::int64_t> shape, std::size_t capacityBytes) {
  Tensor t = allocateUpTo(type, std::move(shape), kMaxTensorBytes, capacityBytes);
  auto growth = std::make_shared<Growth>();
  growth->data = t.data;
  growth->capacity = std::get_deleter<BlockRelease>(t.buffer)->bytes;
  growth->claimed.store(t.bytes(), std::memory_order_relaxed);
  growth->storage = std::move(t.buffer);
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.byData[t.data] = growth;
  }
  t.buffer = std::shared_ptr<void>(t.data, GrowthRelease{std::move(growth)});
  return t;
}

Tensor Tensor::growInPlace(const Tensor& prefix, std::vector<std::int64_t> shape) {
  if (prefix.count == 0 || prefix.data == nullptr) return {};
  std::shared_ptr<Growth> growth;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.byData.find(prefix.data);
    if (it == r.byData.end()) return {};
    growth = it->second.lock();
  }
  Tensor t;
  if (!growth || !checkedCount(shape, t.count, kMaxElements)) return {};
  const std::size_t bytes = static_cast<std::size_t>(t.count) * sizeOf(prefix.type);
  std::size_t expected = prefix.bytes();
  if (bytes < expected || bytes > growth->capacity ||
      !growth->claimed.compare_exchange_strong(expected, bytes, std::memory_order_acq_rel))
    return {};
  t.type = prefix.type;
  t.shape = std::move(shape);
  t.data = growth->data;
  t.buffer = std::shared_ptr<void>(t.data, GrowthRelease{std::move(growth)});
  return t;
}

bool Tensor::soleOwner() const {
  if (!std::get_deleter<BlockRelease>(buffer) && !std::get_deleter<GrowthRelease>(buffer)) return false;
  return buffer.use_count() == 1;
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
