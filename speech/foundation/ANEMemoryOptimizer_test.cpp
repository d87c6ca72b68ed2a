/*
 * Tests the pool's reuse and replacement rules, the sample copy's counting and padding on
 * contiguous and padded layouts, and the bounds check on views, including the error kinds and
 * messages.
 */
#include "speech/foundation/ANEMemoryOptimizer.h"

#include <gtest/gtest.h>

#include <numeric>

#include "speech/foundation/ANEMemoryUtils.h"
#include "speech/foundation/DiarizerError.h"

namespace VoxLattice {
namespace {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using Shape = std::vector<std::int64_t>;

TEST(ANEMemoryOptimizer, poolReturnsTheSameArrayUntilTheShapeChanges) {
  ANEMemoryOptimizer optimizer;
  MLMultiArray first = optimizer.getPooledBuffer("a", Shape{2, 3}, MLMultiArrayDataType::float32);
  // Written through the first handle, so the next lookup can show that it gets the same storage
  // back.
  first.setValue(0, 5);
  MLMultiArray again = optimizer.getPooledBuffer("a", Shape{2, 3}, MLMultiArrayDataType::float32);
  EXPECT_TRUE(again.isSameArray(first));
  EXPECT_EQ(again.value(0), 5);  // contents as the last user left them
  // Same key, new shape: the entry is replaced by a new array.
  MLMultiArray other = optimizer.getPooledBuffer("a", Shape{4}, MLMultiArrayDataType::float32);
  EXPECT_FALSE(other.isSameArray(first));
  EXPECT_EQ(first.value(0), 5);  // the first caller keeps its array
  // The same shape with int32 instead of float32 also counts as a mismatch.
  EXPECT_FALSE(optimizer.getPooledBuffer("a", Shape{4}, MLMultiArrayDataType::int32).isSameArray(other));

  MLMultiArray fresh = optimizer.initializePooledBuffer("a", Shape{4}, MLMultiArrayDataType::int32);
  EXPECT_TRUE(optimizer.getPooledBuffer("a", Shape{4}, MLMultiArrayDataType::int32).isSameArray(fresh));
  optimizer.clearBufferPool();
  // After clearing, the key is empty and a new array is made.
  EXPECT_FALSE(optimizer.getPooledBuffer("a", Shape{4}, MLMultiArrayDataType::int32).isSameArray(fresh));

  try {
    // The padded extent of 2^40 x 2^40 fails the overflow check before any allocation, and the
    // utilities' error comes back as a DiarizerError.
    optimizer.getPooledBuffer("b", Shape{std::int64_t{1} << 40, std::int64_t{1} << 40}, MLMultiArrayDataType::float32);
    ADD_FAILURE();
  } catch (const DiarizerError& e) {
    EXPECT_STREQ(e.what(), "Failed to allocate ANE-aligned memory.");
  }
}

TEST(ANEMemoryOptimizer, optimizedCopyCountsAndPads) {
  ANEMemoryOptimizer optimizer;
  std::vector<float> samples(10);
  std::iota(samples.begin(), samples.end(), 1.0f);
  // Each case copies samples 1 to 10 into 16 elements. Offset 10 leaves room for 6, so n = min(16
  // - 10, 10) = 6; offset 2 copies all 10 and pads elements 12 to 15.
  struct Case {
    const char* name;
    std::int64_t offset;
    bool pad;
    std::vector<float> expected;  // 16 elements, destination prefilled with -1
  } cases[] = {
      {"offset 10 copies 6", 10, true, {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 2, 3, 4, 5, 6}},
      {"offset 2 pads the tail", 2, true, {-1, -1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 0, 0}},
      {"no pad keeps the tail", 2, false, {-1, -1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, -1, -1, -1, -1}},
      {"offset past the end changes nothing", 17, true, std::vector<float>(16, -1)},
      {"negative offset changes nothing", -1, true, std::vector<float>(16, -1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MLMultiArray dst(Shape{16}, MLMultiArrayDataType::float32);
    dst.fill(-1);
    optimizer.optimizedCopy(samples, dst, c.offset, c.pad);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(dst.value(i), c.expected[static_cast<std::size_t>(i)]) << i;
  }
  // An int32 destination is left unwritten, because the copy handles float32 only.
  MLMultiArray ints(Shape{4}, MLMultiArrayDataType::int32);
  optimizer.optimizedCopy(samples, ints, 0, true);
  EXPECT_EQ(ints.value(0), 0);
}

TEST(ANEMemoryOptimizer, optimizedCopyNeverWritesPadding) {
  ANEMemoryOptimizer optimizer;
  // Rows are padded from 3 to 16 elements, so the logical elements sit at 0-2 and 16-18 and the
  // padding at 3-15 and 19-31.
  MLMultiArray dst = optimizer.createAlignedArray(Shape{2, 3}, MLMultiArrayDataType::float32);  // strides (16, 1)
  std::fill(dst.data<float>(), dst.data<float>() + 32, -1.0f);
  const std::vector<float> samples{1, 2, 3, 4};
  // From logical element 1, samples 1 to 4 land at memory 1, 2, 16 and 17, and pad zeroes logical
  // element 5 at memory 18.
  optimizer.optimizedCopy(samples, dst, 1, true);
  const std::vector<double> logical{-1, 1, 2, 3, 4, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(dst.value(i), logical[static_cast<std::size_t>(i)]);
  for (int i : {3, 4, 15, 19, 31}) EXPECT_EQ(dst.data<float>()[i], -1.0f) << i;
}

TEST(ANEMemoryOptimizer, viewsCheckTheirPaddedExtent) {
  ANEMemoryOptimizer optimizer;
  MLMultiArray source(Shape{10}, MLMultiArrayDataType::float32);
  for (int i = 0; i < 10; ++i) source.setValue(i, i);
  // A view of 4 at offset 6 covers source elements 6 to 9, so its last value is 9.
  MLMultiArray view = optimizer.createZeroCopyView(source, Shape{4}, 6);
  EXPECT_EQ(view.value(3), 9);
  try {
    // Offset 7 would reach element 10 of a 10-element source.
    optimizer.createZeroCopyView(source, Shape{4}, 7);
    ADD_FAILURE();
  } catch (const DiarizerError& e) {
    EXPECT_EQ(e.kind(), DiarizerError::Kind::invalidArrayBounds);
    EXPECT_STREQ(e.what(), "Array bounds exceeded for zero-copy view.");
  }
  // Six elements fit in 20, but rows padded to 16 reach 32 elements.
  MLMultiArray twenty(Shape{20}, MLMultiArrayDataType::float32);
  EXPECT_THROW(optimizer.createZeroCopyView(twenty, Shape{2, 3}, 0), DiarizerError);
  MLMultiArray big(Shape{32}, MLMultiArrayDataType::float32);
  // 32 elements hold both padded rows, and the view uses the optimal strides.
  EXPECT_EQ(optimizer.createZeroCopyView(big, Shape{2, 3}, 0).strides(), (Shape{16, 1}));
}

}  // namespace
}  // namespace VoxLattice
