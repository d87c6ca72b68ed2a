/*
 * Checks the memory utilities against small tables of cases and hand-filled arrays. Each case is
 * traced with SCOPED_TRACE, so a failure names its shape. Arrays are filled with values or markers
 * before a call and read back afterwards, through logical indices with value() and setValue() and
 * through raw memory with data() and dataPointer(). Padding is filled with markers or junk so that
 * any write to it, or any read from it, shows up in the results.
 */
#include "speech/foundation/ANEMemoryUtils.h"

#include <gtest/gtest.h>

#include <cstring>

namespace VoxLattice {
namespace {

using namespace ANEMemoryUtils;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using Shape = std::vector<std::int64_t>;

TEST(ANEMemoryUtils, stridesPadOnlyTheInnermostDimension) {
  // {2, 100} pads 100 up to 112 (7 x 16), so the outer stride is 112. {1, 1, 17} pads 17 up to 32,
  // and the middle size of 1 leaves the outer stride at 32.
  struct Case {
    Shape shape, strides;
  } cases[] = {
      {{}, {}},
      {{5}, {1}},
      {{2, 100}, {112, 1}},
      {{1, 640, 1}, {10240, 16, 1}},
      {{1, 1, 17}, {32, 32, 1}},
      {{3, 4, 32}, {128, 32, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape));
    EXPECT_EQ(calculateOptimalStrides(c.shape), c.strides);
  }
}

TEST(ANEMemoryUtils, alignedArraysOwnTheirWholePaddedBlock) {
  struct Case {
    Shape shape;
    MLMultiArrayDataType type;
    // The size is strides[0] x shape[0] elements, rounded up to 64 bytes. {1, 1, 17} float32 gives
    // 32 x 4 = 128. {3} float16 gives 6 bytes, rounded up to 64. Empty gives the minimum of 64.
    // {2, 3} float64 gives 16 x 2 x 8 = 256.
    std::size_t bytes;  // the block the array must own
  } cases[] = {
      {{1, 1, 17}, MLMultiArrayDataType::float32, 128},
      {{3}, MLMultiArrayDataType::float16, 64},
      {{}, MLMultiArrayDataType::float32, 64},
      {{2, 3}, MLMultiArrayDataType::float64, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape));
    MLMultiArray a = createAlignedArray(c.shape, c.type, true);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.dataPointer()) % 64, 0u);
    EXPECT_EQ(a.strides(), calculateOptimalStrides(c.shape));
    const auto* bytes = static_cast<const unsigned char*>(a.dataPointer());
    for (std::size_t i = 0; i < c.bytes; ++i) ASSERT_EQ(bytes[i], 0) << i;  // zeroed, and in bounds under ASan
    // Writing over the whole block, padding included, lets an address-sanitised build catch a
    // block smaller than the padded size.
    std::memset(a.dataPointer(), 0xAB, c.bytes);
  }
  EXPECT_EQ(getElementSize(MLMultiArrayDataType::float16), 2u);
  EXPECT_EQ(getElementSize(MLMultiArrayDataType::float64), 8u);
  EXPECT_EQ(getElementSize(MLMultiArrayDataType::int32), 4u);
  // 2^40 x 2^40 elements cannot fit in a 64-bit size, so creation must fail. Only the error type
  // is checked here, not its kind.
  EXPECT_THROW(
      createAlignedArray(Shape{std::int64_t{1} << 40, std::int64_t{1} << 40}, MLMultiArrayDataType::float32, false),
      ANEMemoryError);
}

TEST(ANEMemoryUtils, viewsMustFitTheSourcesPaddedExtent) {
  MLMultiArray source = createAlignedArray(Shape{2, 3}, MLMultiArrayDataType::float32, true);  // strides (16, 1)
  for (int i = 0; i < 6; ++i) source.setValue(i, i + 1);
  // Offset 16 is where the second padded row starts. The view's element 0 is therefore the
  // source's logical element 3, which holds 4.
  MLMultiArray row = createZeroCopyView(source, 16, Shape{3}, Shape{1});
  EXPECT_EQ(row.value(0), 4);
  row.setValue(2, 60);
  // View element 2 sits at memory offset 18, which is row 1, column 2 of the source: logical
  // element 5.
  EXPECT_EQ(source.value(5), 60);  // shares memory
  try {
    createZeroCopyView(source, 1, Shape{2, 3});  // padded extent 32 from offset 1 passes 32
    ADD_FAILURE();
  } catch (const ANEMemoryError& e) {
    // Equality compares only the kind, so this checks that the error is invalidShape and not just
    // any ANEMemoryError.
    EXPECT_EQ(e, ANEMemoryError::invalidShape());
  }
  // A negative offset is refused as well, even though the extent would fit.
  EXPECT_THROW(createZeroCopyView(source, -1, Shape{1}), ANEMemoryError);
}

TEST(ANEMemoryUtils, strideAwareCopyLeavesDestinationPaddingAlone) {
  MLMultiArray from(Shape{2, 3}, MLMultiArrayDataType::float32);  // strides (3, 1)
  for (int i = 0; i < 6; ++i) from.setValue(i, i + 1);
  MLMultiArray to = createAlignedArray(Shape{2, 3}, MLMultiArrayDataType::float32, false);
  // All 32 padded slots get a marker, so a write into the padding shows.
  std::fill(to.data<float>(), to.data<float>() + 32, -1.0f);
  strideAwareCopy(from, to);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(to.value(i), i + 1);
  // Row 0 holds slots 0 to 2 and row 1 starts at slot 16. Slot 3 is the first padding slot, and
  // slot 15 is the last.
  EXPECT_EQ(to.data<float>()[3], -1.0f);
  EXPECT_EQ(to.data<float>()[15], -1.0f);

  MLMultiArray same = createAlignedArray(Shape{2, 3}, MLMultiArrayDataType::float32, true);
  strideAwareCopy(to, same);  // equal layouts: one block
  EXPECT_EQ(same.value(4), 5);
  // Mismatched shapes or types are refused without touching the destination.
  MLMultiArray other(Shape{3, 2}, MLMultiArrayDataType::float32);
  strideAwareCopy(from, other);
  EXPECT_EQ(other.value(0), 0);
}

TEST(ANEMemoryUtils, float16ConversionReadsThroughStrides) {
  MLMultiArray padded = createAlignedArray(Shape{2, 3}, MLMultiArrayDataType::float32, false);
  std::fill(padded.data<float>(), padded.data<float>() + 32, 1000.0f);  // padding holds junk
  for (int i = 0; i < 6; ++i) padded.setValue(i, 0.1 * i);
  MLMultiArray half = convertToFloat16(padded);
  EXPECT_EQ(half.dataType(), MLMultiArrayDataType::float16);
  // The result takes the optimal strides, not the source's layout. Its rows are padded to 16.
  EXPECT_EQ(half.strides(), (Shape{16, 1}));
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(half.value(i), platform::ml::float16ToFloat(platform::ml::floatToFloat16(static_cast<float>(0.1 * i))));
  // Any source type other than float32 is refused.
  EXPECT_THROW(convertToFloat16(MLMultiArray(Shape{2}, MLMultiArrayDataType::int32)), ANEMemoryError);
}

}  // namespace
}  // namespace VoxLattice
