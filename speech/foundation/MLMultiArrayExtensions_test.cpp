/*
 * Exercises `reset` on int32, float16 and strided float32 arrays, and calls
 * `prefetchToNeuralEngine` on a non-empty and an empty array.
 */
#include "speech/foundation/MLMultiArrayExtensions.h"

#include <gtest/gtest.h>

namespace VoxLattice {
namespace {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

TEST(MLMultiArrayExtensions, resetWritesEveryElementAndNoPadding) {
  MLMultiArray ints(std::vector<std::int64_t>{9}, MLMultiArrayDataType::int32);
  reset(ints, 3.9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(ints.value(i), 3);

  MLMultiArray half(std::vector<std::int64_t>{4}, MLMultiArrayDataType::float16);
  half.fill(2);
  reset(half, 0);
  EXPECT_EQ(half.value(0), 2);  // other types are left alone

  // With shape 2×3 and strides {16,1}, the elements sit at offsets 0–2 and 16–18, so the buffer
  // spans 19 floats and offsets 3 and 15 are padding.
  MLMultiArray padded(std::vector<std::int64_t>{2, 3}, MLMultiArrayDataType::float32, {16, 1});
  std::fill(padded.data<float>(), padded.data<float>() + 19, -1.0f);
  reset(padded, 0.5);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(padded.value(i), 0.5);
  EXPECT_EQ(padded.data<float>()[3], -1.0f);
  EXPECT_EQ(padded.data<float>()[15], -1.0f);

  prefetchToNeuralEngine(padded);
  // A zero-length array returns before any element read.
  prefetchToNeuralEngine(MLMultiArray(std::vector<std::int64_t>{0}, MLMultiArrayDataType::float32));
}

}  // namespace
}  // namespace VoxLattice
