/*
 * Checks the pool's last-in-first-out reuse and zeroing, how the per-key share shrinks as keys are
 * added, how prewarm splits the budget and replaces lists, and what clear forgets. It also checks
 * the shared instance and that compatPrediction returns a small Relu model's result or its error.
 */
#include "speech/asr/MLArrayCache.h"

#include <gtest/gtest.h>

#include "platform/ml/MLError.h"
#include "speech/foundation/ANEMemoryUtils.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using Shape = std::vector<std::int64_t>;
constexpr auto f32 = MLMultiArrayDataType::float32;

TEST(MLArrayCache, returnedArraysComeBackZeroedLastInFirstOut) {
  MLArrayCache pool;
  MLMultiArray a = pool.getArray(Shape{2, 3}, f32);
  EXPECT_EQ(a.strides(), (Shape{16, 1}));  // aligned layout
  EXPECT_EQ(pool.keyCount(), 0u);          // new arrays are not recorded
  MLMultiArray b = pool.getArray(Shape{2, 3}, f32);
  // The array is filled with 7 so the check below shows that returnArray zeroed it.
  a.fill(7);
  pool.returnArray(a);
  pool.returnArray(b);
  // b was returned last, so it comes out first.
  MLMultiArray again = pool.getArray(Shape{2, 3}, f32);
  EXPECT_TRUE(again.isSameArray(b));
  MLMultiArray first = pool.getArray(Shape{2, 3}, f32);
  EXPECT_TRUE(first.isSameArray(a));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(first.value(i), 0);

  pool.returnArray(first);
  // A different element type is a different key, so this is a new array.
  MLMultiArray otherType = pool.getArray(Shape{2, 3}, MLMultiArrayDataType::float16);
  EXPECT_FALSE(otherType.isSameArray(first));
  EXPECT_EQ(pool.pooledCount(Shape{2, 3}, f32), 1u);

  // 2^40 × 2^40 elements cannot be allocated, so getArray lets the allocation error through.
  EXPECT_THROW(pool.getArray(Shape{std::int64_t{1} << 40, std::int64_t{1} << 40}, f32), ANEMemoryUtils::ANEMemoryError);
}

TEST(MLArrayCache, perKeyShareShrinksAsKeysAreAdded) {
  MLArrayCache pool;
  auto fillKey = [&](std::int64_t width, int arrays) {
    for (int i = 0; i < arrays; ++i) pool.returnArray(MLMultiArray(Shape{width}, f32));
  };
  fillKey(1, 100);
  // One key holds 100 and the limit is 100 / 1, so this return is dropped.
  fillKey(1, 1);  // the 101st is dropped
  EXPECT_EQ(pool.pooledCount(Shape{1}, f32), 100u);
  // There are now two keys, so the limit is 100 / 2 = 50 and ten of these returns are dropped.
  fillKey(2, 60);  // two keys: 50 each
  EXPECT_EQ(pool.pooledCount(Shape{2}, f32), 50u);
  EXPECT_EQ(pool.pooledCount(Shape{1}, f32), 100u);  // never trimmed
  // Taking 51 leaves 49. The next return brings the list to 50 and the other four are dropped.
  for (int i = 0; i < 51; ++i) pool.getArray(Shape{1}, f32);
  fillKey(1, 5);  // back under 50: kept until it holds 50 again
  EXPECT_EQ(pool.pooledCount(Shape{1}, f32), 50u);

  MLArrayCache three;
  three.prewarm({{Shape{1}, f32}, {Shape{2}, f32}, {Shape{3}, f32}});
  // Prewarm gave key 3 five arrays. With three keys, returns are kept until the list holds 100 / 3
  // = 33.
  for (int i = 0; i < 40; ++i) three.returnArray(MLMultiArray(Shape{3}, f32));
  EXPECT_EQ(three.pooledCount(Shape{3}, f32), 33u);
}

TEST(MLArrayCache, prewarmSharesTheBudgetAndReplacesLists) {
  struct Case {
    std::size_t entries;
    std::size_t perKey;
  } cases[] = {{3, 5}, {21, 4}, {101, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries);
    MLArrayCache pool;
    std::vector<MLArrayCache::ShapeRequest> shapes;
    for (std::size_t i = 0; i < c.entries; ++i) shapes.push_back({Shape{static_cast<std::int64_t>(i + 1)}, f32});
    pool.prewarm(shapes);
    EXPECT_EQ(pool.keyCount(), c.entries);
    EXPECT_EQ(pool.pooledCount(Shape{1}, f32), c.perKey);
    pool.prewarm(shapes);  // replaced, not grown
    EXPECT_EQ(pool.pooledCount(Shape{1}, f32), c.perKey);
    if (c.entries > 100) {
      pool.returnArray(MLMultiArray(Shape{1}, f32));  // 100 / 101 = 0: dropped
      EXPECT_EQ(pool.pooledCount(Shape{1}, f32), 0u);
    }
  }
  MLArrayCache pool;
  // An empty request returns at once and adds no key.
  pool.prewarm({});
  EXPECT_EQ(pool.keyCount(), 0u);
  // A failing entry keeps its old list; the others are still made.
  pool.returnArray(MLMultiArray(Shape{4}, f32));
  // The first entry fails and is skipped. The second replaces the single returned array with five
  // new ones.
  pool.prewarm({{Shape{std::int64_t{1} << 40, std::int64_t{1} << 40}, f32}, {Shape{4}, f32}});
  EXPECT_EQ(pool.pooledCount(Shape{4}, f32), 5u);
}

TEST(MLArrayCache, clearForgetsKeys) {
  MLArrayCache pool;
  pool.prewarm({{Shape{1}, f32}, {Shape{2}, f32}});
  MLMultiArray pooled = pool.getArray(Shape{1}, f32);
  pool.clear();
  EXPECT_EQ(pool.keyCount(), 0u);
  // clear forgot the pooled arrays, so this is a freshly allocated array.
  EXPECT_FALSE(pool.getArray(Shape{1}, f32).isSameArray(pooled));
  for (int i = 0; i < 120; ++i) pool.returnArray(MLMultiArray(Shape{1}, f32));
  // Of the 120 returns, the 20 beyond the single key's full budget of 100 are dropped.
  EXPECT_EQ(pool.pooledCount(Shape{1}, f32), 100u);  // one key again: the whole budget
  EXPECT_EQ(&sharedMLArrayCache(), &sharedMLArrayCache());
  EXPECT_EQ(sharedMLArrayCache().maxCacheSize(), 100);
}

TEST(MLArrayCache, compatPredictionReturnsTheModelsResultOrError) {
  voxl::testing::TempDir dir;
  auto model = platform::ml::MLModel::load(voxl::testing::writeModelFolder(
      dir.path(), "Relu",
      "<ir_version: 8, opset_import: [\"\" : 17]>\ng (float[2] x) => (float[2] y) { y = Relu(x) }"));
  MLMultiArray x(Shape{2}, f32);
  x.setValue(0, -1);
  x.setValue(1, 3);
  // Relu(3) = 3, so the second output element is 3.
  auto result = compatPrediction(model, platform::ml::MLDictionaryFeatureProvider({{"x", x}}), {}).get();
  EXPECT_EQ(result.multiArray("y").value(1), 3);
  // The empty input lacks "x", and the model's error comes out of get().
  auto failing = compatPrediction(model, platform::ml::MLDictionaryFeatureProvider(), {});
  EXPECT_THROW(failing.get(), platform::ml::MLError);
}

}  // namespace
}  // namespace VoxLattice
