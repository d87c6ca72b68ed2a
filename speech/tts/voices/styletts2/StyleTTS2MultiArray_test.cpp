/*
 * Checks that extractFloats returns row-major order for a row-padded array, a transposed view of
 * the same storage and a float16 array. It also checks that makeInt32 keeps values and shape, that
 * makeFloat32 accepts an empty shape for one value, and that a count mismatch throws with the
 * exact message.
 */
#include "speech/tts/voices/styletts2/StyleTTS2MultiArray.h"

#include <gtest/gtest.h>

#include <cmath>

#include "speech/tts/voices/styletts2/StyleTTS2Error.h"

namespace VoxLattice {
namespace {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

TEST(StyleTTS2MultiArray, readsEveryLayoutInRowMajorOrder) {
  // Rows padded to four elements: the padding must not be read.
  const MLMultiArray padded({2, 3}, MLMultiArrayDataType::float32, {4, 1});
  for (int i = 0; i < 6; ++i) padded.setValue(i, i + 1);
  EXPECT_EQ(StyleTTS2MultiArray::extractFloats(padded), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  // A transposed view.
  const MLMultiArray transposed = MLMultiArray::view(padded, 0, {3, 2}, {1, 4});
  EXPECT_EQ(StyleTTS2MultiArray::extractFloats(transposed), (std::vector<float>{1, 4, 2, 5, 3, 6}));

  const MLMultiArray half({4}, MLMultiArrayDataType::float16);
  const std::uint16_t bits[] = {0x3C00, 0xC000, 0x7C00, 0x0001};
  std::copy(std::begin(bits), std::end(bits), half.data<std::uint16_t>());
  // The array is contiguous, so this goes through the float16 conversion branch rather than
  // value().
  const auto values = StyleTTS2MultiArray::extractFloats(half);
  EXPECT_EQ(values[0], 1.0f);
  EXPECT_EQ(values[1], -2.0f);
  EXPECT_TRUE(std::isinf(values[2]));
  EXPECT_EQ(values[3], 0x1p-24f);

  const MLMultiArray ints = StyleTTS2MultiArray::makeInt32(std::vector<std::int32_t>{7, -3}, {1, 2});
  EXPECT_EQ(StyleTTS2MultiArray::extractFloats(ints), (std::vector<float>{7, -3}));
  EXPECT_EQ(StyleTTS2MultiArray::shape(ints), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(StyleTTS2MultiArray::makeFloat32(std::vector<float>{2.5f}, {}).count(), 1);
  try {
    // Three values against a 1 x 2 shape: checkCount computes 2 and throws before anything is
    // allocated.
    StyleTTS2MultiArray::makeFloat32(std::vector<float>{1, 2, 3}, {1, 2});
    ADD_FAILURE() << "accepted";
  } catch (const StyleTTS2Error& error) {
    EXPECT_STREQ(error.what(), "StyleTTS2 makeFloat32 tensor shape mismatch: expected [1, 2], got 3 values");
  }
}

}  // namespace
}  // namespace VoxLattice
