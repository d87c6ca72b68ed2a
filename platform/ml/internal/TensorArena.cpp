/*
 * Blocks are kept per size class (four classes per power of two from kMinBlockBytes), each class a
 * deque ordered by give-back stamp, all under one mutex. take counts a block against the
 * prediction's ArenaUsage and the arena's peak, then pops a cached block of its class or allocates
 * one. give caches the block within the bound from limitLocked, evicting the oldest blocks first,
 * or frees it. ArenaScope keeps a per-thread chain of scopes through previous_ and tells the arena
 * how many predictions run at once, which scales the bound.
 */
#include "platform/ml/internal/TensorArena.h"

#include <algorithm>
#include <bit>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A cached block is poisoned, so a value read after its tensor was released is still
// reported under AddressSanitizer.
#define VOXL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define VOXL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define VOXL_POISON(p, n) ((void)(p), (void)(n))
#define VOXL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace platform::ml::internal {

namespace {

constexpr std::align_val_t kAlign{64};
constexpr int kMinShift = std::countr_zero(TensorArena::kMinBlockBytes);

// Class index of a blockBytes() size: four classes per power of two.
std::size_t classOf(std::size_t bytes) {
  const int shift = std::bit_width(bytes) - 1;
  const std::size_t quarter = (std::size_t{1} << shift) / 4;
  // bytes must be a blockBytes() size of at least kMinBlockBytes. For 5120: shift 12, quarter
  // 1024, so (12 - 12) * 4 + 1024 / 1024 gives class 1.
  return static_cast<std::size_t>(shift - kMinShift) * 4 + (bytes - (std::size_t{1} << shift)) / quarter;
}

thread_local ArenaScope* currentScope = nullptr;

}  // namespace

std::size_t TensorArena::blockBytes(std::size_t bytes) {
  if (bytes < kMinBlockBytes) return std::max<std::size_t>(64, (bytes + 63) / 64 * 64);
  const int shift = std::bit_width(bytes) - 1;
  const std::size_t quarter = (std::size_t{1} << shift) / 4;
  // For 5000: shift 12, quarter 1024, so it rounds up to 5120; 4096 stays 4096.
  return (bytes + quarter - 1) / quarter * quarter;
}

TensorArena::~TensorArena() { close(); }

void* TensorArena::take(std::size_t bytes, ArenaUsage& usage) {
  const std::size_t live = usage.live.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  std::size_t peak = usage.peak.load(std::memory_order_relaxed);
  // A failed weak exchange reloads peak, so the loop ends once peak is at least live.
  while (peak < live && !usage.peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  {
    std::lock_guard lock(mutex_);
    // peak_ follows one prediction's live bytes, not the arena's total.
    peak_ = std::max(peak_, live);
    const std::size_t c = classOf(bytes);
    if (!closed_ && c < bySize_.size() && !bySize_[c].empty()) {
      void* block = bySize_[c].back().block;
      bySize_[c].pop_back();
      // bytes is this class's single block size, so the count stays exact.
      cachedBytes_ -= bytes;
      ++reused_;
      VOXL_UNPOISON(block, bytes);
      return block;
    }
    ++allocated_;
  }
  void* block = ::operator new(bytes, kAlign, std::nothrow);
  // Undoes the count so usage never includes a block that was not handed out.
  if (block == nullptr) usage.live.fetch_sub(bytes, std::memory_order_relaxed);
  return block;
}

void TensorArena::give(void* block, std::size_t bytes, ArenaUsage& usage) {
  usage.live.fetch_sub(bytes, std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex_);
    const std::size_t limit = limitLocked();
    if (!closed_ && bytes <= limit) {
      const std::size_t c = classOf(bytes);
      while (cachedBytes_ + bytes > limit) freeLocked(c, true);
      if (bySize_.size() <= c) bySize_.resize(c + 1);
      if (classBytes_.size() <= c) classBytes_.resize(c + 1);
      classBytes_[c] = bytes;
      VOXL_POISON(block, bytes);
      // Stamps only increase, so each deque's front is its oldest block.
      bySize_[c].push_back({block, ++stamp_});
      cachedBytes_ += bytes;
      return;
    }
  }
  ::operator delete(block, kAlign);
}

// For example, a 10 MiB peak with two predictions seen at once allows 20 MiB. Before any take,
// peak_ is 0, so nothing is cached.
std::size_t TensorArena::limitLocked() const { return peak_ * static_cast<std::size_t>(mostRunning_); }

// Frees the block given back longest ago (`oldest`), or any one of class `sizeClass`.
void TensorArena::freeLocked(std::size_t sizeClass, bool oldest) {
  std::size_t victim = sizeClass;
  if (oldest) {
    std::uint64_t best = UINT64_MAX;
    for (std::size_t c = 0; c < bySize_.size(); ++c)
      if (!bySize_[c].empty() && bySize_[c].front().stamp < best) {
        best = bySize_[c].front().stamp;
        victim = c;
      }
  }
  auto& blocks = bySize_[victim];
  const std::size_t bytes = classBytes_[victim];
  VOXL_UNPOISON(blocks.front().block, bytes);
  ::operator delete(blocks.front().block, kAlign);
  blocks.pop_front();
  cachedBytes_ -= bytes;
}

void TensorArena::close() {
  std::lock_guard lock(mutex_);
  // Once closed, take never reuses a block and give frees every block.
  closed_ = true;
  for (std::size_t c = 0; c < bySize_.size(); ++c)
    while (!bySize_[c].empty()) freeLocked(c, false);
}

void TensorArena::predictionStarted() {
  std::lock_guard lock(mutex_);
  ++running_;
  // mostRunning_ never falls, and it is capped at kMaxPredictionsKept.
  mostRunning_ = std::min(kMaxPredictionsKept, std::max(mostRunning_, running_));
}

void TensorArena::predictionEnded() {
  std::lock_guard lock(mutex_);
  --running_;
}

TensorArena::Stats TensorArena::stats() const {
  std::lock_guard lock(mutex_);
  return {cachedBytes_, limitLocked(), peak_, reused_, allocated_};
}

ArenaScope::ArenaScope(std::shared_ptr<TensorArena> arena)
    : arena_(std::move(arena)), usage_(std::make_shared<ArenaUsage>()), previous_(currentScope) {
  if (arena_) arena_->predictionStarted();
  currentScope = this;
}

ArenaScope::~ArenaScope() {
  // Scopes must end on their own thread in reverse order, or currentScope would point at a
  // destroyed scope.
  currentScope = previous_;
  if (arena_) arena_->predictionEnded();
}

ArenaScope* ArenaScope::current() { return currentScope; }

}  // namespace platform::ml::internal
