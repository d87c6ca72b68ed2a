/*
 * Checks the array helpers: a float round trip through float16 keeps each value within 0.1
 * percent, integers pass through their numeric value, a scalar shape holds one value, strided
 * arrays are read in logical order, and a value count that does not fit the shape throws.
 */
#include "speech/tts/voices/kokoro/ZododiVavArrays.h"

#include <gtest/gtest.h>

namespace VoxLattice {
namespace {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

TEST(ZododiVavArrays, conversionsKeepValuesInStorageOrder) {
  // 65504 is the largest finite float16, so the round trip is tested at the top of the half range
  // as well.
  const std::vector<float> values{0.5f, -2.0f, 1000.0f, 0.1f, 3.0f, 65504.0f};
  const MLMultiArray half = ZododiVavArrays::float16Array({2, 3}, values);
  EXPECT_EQ(half.dataType(), MLMultiArrayDataType::float16);
  // The {2, 3} half array becomes a flat {6} float32 array; only the element count has to agree.
  const MLMultiArray single = ZododiVavArrays::float32Array({6}, half);
  EXPECT_EQ(single.shape(), (std::vector<std::int64_t>{6}));
  const auto back = ZododiVavArrays::readFloats(single);
  ASSERT_EQ(back.size(), values.size());
  // A float16 significand gives a relative error of at most about 0.05 percent, well inside the
  // 0.1 percent allowed here.
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(back[i], values[i], std::abs(values[i]) * 1e-3);

  // Integers go through their numeric value.
  const MLMultiArray ids = ZododiVavArrays::int32Array({1, 3}, std::vector<std::int32_t>{7, -1, 2048});
  // int32 to float16 takes the per-element branch; 7, -1 and 2048 are all exact in half precision.
  EXPECT_EQ(ZododiVavArrays::readFloats(ZododiVavArrays::float16Array({3}, ids)), (std::vector<float>{7, -1, 2048}));
  EXPECT_EQ(ZododiVavArrays::readFloats(ids), (std::vector<float>{7, -1, 2048}));
  // A scalar shape holds one value.
  EXPECT_EQ(ZododiVavArrays::float32Array({}, std::vector<float>{4}).count(), 1);
}

TEST(ZododiVavArrays, stridedSourcesAreReadInLogicalOrder) {
  // A row stride of 4 leaves two unused slots after each row of two, so a raw walk of the storage
  // would not give 1, 2, 3, 4.
  MLMultiArray padded({2, 2}, MLMultiArrayDataType::float32, {4, 1});
  padded.setValue(0, 1);
  padded.setValue(1, 2);
  padded.setValue(2, 3);
  padded.setValue(3, 4);
  EXPECT_EQ(ZododiVavArrays::readFloats(padded), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(ZododiVavArrays::readFloats(ZododiVavArrays::float16Array({2, 2}, padded)),
            (std::vector<float>{1, 2, 3, 4}));
}

TEST(ZododiVavArrays, aCountThatDoesNotFitTheShapeIsRefused) {
  // Three slots in {1, 3} against two values.
  EXPECT_THROW(ZododiVavArrays::int32Array({1, 3}, std::vector<std::int32_t>{1, 2}), std::logic_error);
  // The source holds three values and the target shape {4} asks for four.
  EXPECT_THROW(ZododiVavArrays::float16Array({4}, ZododiVavArrays::float32Array({3}, std::vector<float>{1, 2, 3})),
               std::logic_error);
}

}  // namespace
}  // namespace VoxLattice
