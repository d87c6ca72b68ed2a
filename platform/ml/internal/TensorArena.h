#pragma once
// Recycled memory for the values a model's predictions compute. Every call of a
// decoder step allocates the same large tensors again; taking them from blocks the
// previous calls gave back saves the page faults of fresh memory.
//
// A model owns one arena. For the duration of a prediction an ArenaScope on the
// calling thread sends that thread's Tensor::allocate calls to it (kernels do not
// change). A block goes back to the arena when its last Tensor owner lets go, on any
// thread and at any time: an output the caller keeps returns its block whenever the
// caller drops it, even after the model is gone (the block then goes to plain free).
//
//   auto arena = std::make_shared<TensorArena>();
//   {
//     ArenaScope scope(arena);
//     Tensor t = Tensor::allocate(ElementType::f32, {1, 200, 512});  // from the arena
//   }
//   arena->close();  // the owner is gone: the cache is freed
//
// The cache is bounded: it never holds more than the largest peak one prediction
// reached (bytes it held at once) times the most predictions seen running at once
// (at most kMaxPredictionsKept). A block that would pass the bound evicts the blocks
// given back longest ago, or is freed itself when it alone is too large.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::ml::internal {

class TensorArena;

// What one prediction holds from the arena; shared with the deleters of its blocks,
// which may run after the prediction has returned.
struct ArenaUsage {
  std::atomic<std::size_t> live{0};
  std::atomic<std::size_t> peak{0};
};

class TensorArena {
 public:
  // Requests below this come from the allocator directly: they cost no page faults.
  static constexpr std::size_t kMinBlockBytes = 4096;
  static constexpr int kMaxPredictionsKept = 4;

  TensorArena() = default;
  ~TensorArena();
  TensorArena(const TensorArena&) = delete;
  TensorArena& operator=(const TensorArena&) = delete;

  // The size handed out for a request: a multiple of 64 and, from kMinBlockBytes on,
  // rounded up to one of four sizes per power of two (at most 25% more).
  static std::size_t blockBytes(std::size_t bytes);

  // A 64-byte aligned block of `bytes` (a blockBytes() size) for a prediction, reused
  // when one of that size is cached; null without memory.
  void* take(std::size_t bytes, ArenaUsage& usage);
  // A block back (from its deleter): cached within the bound, else freed.
  void give(void* block, std::size_t bytes, ArenaUsage& usage);
  // The owner is gone: frees the cache; blocks given back afterwards are freed.
  void close();

  void predictionStarted();
  void predictionEnded();

  struct Stats {
    std::size_t cachedBytes = 0;
    std::size_t limitBytes = 0;   // the bound on cachedBytes
    std::size_t peakBytes = 0;    // the largest peak of one prediction
    std::uint64_t reused = 0;     // blocks taken from the cache
    std::uint64_t allocated = 0;  // blocks taken from the allocator
  };
  Stats stats() const;

 private:
  struct Cached {
    void* block;
    std::uint64_t stamp;  // order of giving back
  };
  std::size_t limitLocked() const;
  void freeLocked(std::size_t sizeClass, bool oldest);

  mutable std::mutex mutex_;
  std::vector<std::deque<Cached>> bySize_;  // per size class, oldest first
  std::vector<std::size_t> classBytes_;     // the block size of each class in use
  std::size_t cachedBytes_ = 0;
  std::size_t peak_ = 0;
  int running_ = 0;
  int mostRunning_ = 1;
  std::uint64_t stamp_ = 0;
  std::uint64_t reused_ = 0;
  std::uint64_t allocated_ = 0;
  bool closed_ = false;
};

// Sends the calling thread's tensor allocations to `arena` until destroyed (scopes
// nest; a null arena sends them to the allocator).
class ArenaScope {
 public:
  explicit ArenaScope(std::shared_ptr<TensorArena> arena);
  ~ArenaScope();
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;

  // The calling thread's arena and this prediction's usage; null outside a scope.
  static ArenaScope* current();
  const std::shared_ptr<TensorArena>& arena() const { return arena_; }
  const std::shared_ptr<ArenaUsage>& usage() const { return usage_; }

 private:
  std::shared_ptr<TensorArena> arena_;
  std::shared_ptr<ArenaUsage> usage_;
  ArenaScope* previous_;
};

}  // namespace platform::ml::internal
