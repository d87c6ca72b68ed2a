// The arena predictions take their values' memory from, and buffers that grow in
// place (internal to this folder).
#include "platform/ml/internal/TensorArena.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/ml/internal/Tensor.h"

namespace platform::ml::internal {
namespace {

Tensor floats(std::int64_t n) { return Tensor::allocate(ElementType::f32, {n}); }

TEST(TensorArena, reusesBlocksAndKeepsNoMoreThanPredictionsHeldAtTheirPeak) {
  auto arena = std::make_shared<TensorArena>();
  const void* first = nullptr;
  {
    ArenaScope scope(arena);
    Tensor a = floats(100'000);
    first = a.data;
    a = {};
    EXPECT_EQ(floats(100'000).data, first);  // the same block again
    EXPECT_EQ(floats(110'000).data, first);  // a little larger: the same size class
    Tensor b = floats(300'000), c = floats(200'000);
  }
  auto s = arena->stats();
  EXPECT_EQ(s.peakBytes, TensorArena::blockBytes(1'200'000) + TensorArena::blockBytes(800'000));
  EXPECT_EQ(s.limitBytes, s.peakBytes);  // one prediction at a time
  EXPECT_EQ(s.cachedBytes, s.peakBytes);

  // Predictions of other shapes: the cache stays within the bound, the oldest blocks go.
  for (std::int64_t n : {50'000, 120'000, 70'000, 260'000}) {
    SCOPED_TRACE(n);
    {
      ArenaScope scope(arena);
      Tensor a = floats(n), b = floats(n / 2), c = floats(n / 3);
    }
    s = arena->stats();
    EXPECT_LE(s.cachedBytes, s.limitBytes);
    EXPECT_LE(s.limitBytes, s.peakBytes);
  }
  EXPECT_GT(s.reused, 0u);

  // Small values and allocations outside a prediction do not use the arena.
  const auto before = arena->stats();
  {
    ArenaScope scope(arena);
    Tensor small = floats(100);
  }
  Tensor outside = floats(100'000);
  EXPECT_EQ(arena->stats().allocated + arena->stats().reused, before.allocated + before.reused);
}

TEST(TensorArena, concurrentPredictionsTakeTheirOwnBlocksAndRaiseTheBound) {
  auto arena = std::make_shared<TensorArena>();
  constexpr int kCallers = 4, kRounds = 200;
  std::vector<int> corrupted(kCallers, 0);
  {
    std::vector<std::jthread> callers;
    for (int c = 0; c < kCallers; ++c)
      callers.emplace_back([&, c] {
        for (int r = 0; r < kRounds; ++r) {
          ArenaScope scope(arena);
          std::vector<Tensor> held;
          for (std::int64_t n : {20'000, 40'000, 20'000}) {
            held.push_back(Tensor::allocate(ElementType::i32, {n}));
            std::fill_n(held.back().as<std::int32_t>(), n, c * 1000 + r);
          }
          for (const auto& t : held)
            for (std::int64_t i = 0; i < t.count; ++i)
              if (t.as<std::int32_t>()[i] != c * 1000 + r) {
                ++corrupted[static_cast<std::size_t>(c)];
                break;
              }
        }
      });
  }
  for (int c = 0; c < kCallers; ++c) EXPECT_EQ(corrupted[static_cast<std::size_t>(c)], 0) << "caller " << c;
  const auto s = arena->stats();
  EXPECT_LE(s.cachedBytes, s.limitBytes);
  EXPECT_LE(s.limitBytes, s.peakBytes * TensorArena::kMaxPredictionsKept);
  EXPECT_GT(s.reused, s.allocated);
}

TEST(TensorArena, aBlockHeldAfterItsOwnerIsGoneStaysValidThenIsFreed) {
  Tensor kept;
  {
    auto arena = std::make_shared<TensorArena>();
    {
      ArenaScope scope(arena);
      kept = floats(50'000);
      Tensor cached = floats(50'000);
    }
    arena->close();  // the model is gone; `cached` was in the cache and is freed
    EXPECT_EQ(arena->stats().cachedBytes, 0u);
  }
  std::memset(kept.data, 1, kept.bytes());  // still ours (AddressSanitizer checks)
  EXPECT_EQ(static_cast<unsigned char*>(kept.data)[kept.bytes() - 1], 1);
  kept = {};  // back to plain free: the leak checker sees nothing left
}

TEST(TensorArena, aGrowableBufferIsClaimedOnceForEachExtent) {
  Tensor past = Tensor::allocateGrowable(ElementType::f32, {1, 10, 4}, 100 * 16);
  Tensor grown = Tensor::growInPlace(past, {1, 11, 4});
  ASSERT_TRUE(grown.defined());
  EXPECT_EQ(grown.data, past.data);
  EXPECT_FALSE(Tensor::growInPlace(past, {1, 12, 4}).defined());   // the room after `past` is taken
  EXPECT_TRUE(Tensor::growInPlace(grown, {1, 30, 4}).defined());   // but `grown` may grow on
  EXPECT_FALSE(Tensor::growInPlace(grown, {1, 31, 4}).defined());  // once
  Tensor plain = Tensor::allocate(ElementType::f32, {1, 10, 4});
  EXPECT_FALSE(Tensor::growInPlace(plain, {1, 11, 4}).defined());
  Tensor big = Tensor::allocateGrowable(ElementType::f32, {1, 10, 4}, 20 * 16);
  EXPECT_FALSE(Tensor::growInPlace(big, {1, 200, 4}).defined());  // no room for that much
  Tensor inside = Tensor::wrap(ElementType::f32, {4}, big.as<float>() + 4, big.buffer);
  EXPECT_FALSE(Tensor::growInPlace(inside, {5}).defined());  // does not start the buffer

  // Two callers extending one past at once: exactly one gets the room.
  for (int round = 0; round < 50; ++round) {
    Tensor shared = Tensor::allocateGrowable(ElementType::f32, {1, 10, 4}, 100 * 16);
    std::atomic<int> claims{0};
    {
      std::vector<std::jthread> callers;
      for (int c = 0; c < 4; ++c)
        callers.emplace_back([&] { claims += Tensor::growInPlace(shared, {1, 11, 4}).defined(); });
    }
    EXPECT_EQ(claims.load(), 1);
  }
}

TEST(TensorArena, onlyComputedValuesWithOneOwnerMayBeHandedOver) {
  Tensor computed = floats(10);
  EXPECT_TRUE(computed.soleOwner());
  Tensor alias = computed.reshaped({2, 5});
  EXPECT_FALSE(computed.soleOwner());  // two tensors share it
  alias = {};
  EXPECT_TRUE(computed.soleOwner());
  float callers[4] = {};
  EXPECT_FALSE(Tensor::wrap(ElementType::f32, {4}, callers, std::make_shared<int>(0)).soleOwner());
  Tensor past = Tensor::allocateGrowable(ElementType::f32, {1, 2, 4}, 64 * 4);
  EXPECT_TRUE(past.soleOwner());
  EXPECT_TRUE(Tensor::growInPlace(past, {1, 3, 4}).soleOwner());
}

}  // namespace
}  // namespace platform::ml::internal
