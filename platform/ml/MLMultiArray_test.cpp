/*
 * Exercises the multi-array. Fresh arrays are 64-byte aligned, zeroed and row-major. Caller-given
 * strides are followed by element access, fill and copies. Views are checked against their
 * source's bounds and share its memory, and copied handles alias one array. Bad shapes or strides
 * are refused with an MLError of kind invalidArray, and caller memory is released once, through
 * the given deleter, when the last handle goes.
 */
#include "platform/ml/MLMultiArray.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/ml/MLError.h"

namespace platform::ml {
namespace {

TEST(MLMultiArray, newArraysAreAlignedZeroedAndContiguous) {
  for (auto type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32, MLMultiArrayDataType::float64,
                    MLMultiArrayDataType::int32}) {
    MLMultiArray a({2, 3, 5}, type);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.dataPointer()) % 64, 0u);
    // Row-major strides for {2, 3, 5}: 3*5 = 15, then 5, then 1.
    EXPECT_EQ(a.strides(), (std::vector<std::int64_t>{15, 5, 1}));
    EXPECT_EQ(a.count(), 30);
    EXPECT_TRUE(a.isContiguous());
    for (std::int64_t i = 0; i < a.count(); ++i) ASSERT_EQ(a.value(i), 0.0);
  }
  // An empty shape is a scalar holding one element; a zero dimension makes both count and extent
  // 0.
  MLMultiArray scalar(std::vector<std::int64_t>{}, MLMultiArrayDataType::float32);
  EXPECT_EQ(scalar.count(), 1);
  MLMultiArray empty({0, 4}, MLMultiArrayDataType::float32);
  EXPECT_EQ(empty.count(), 0);
  EXPECT_EQ(empty.extent(), 0);
}

TEST(MLMultiArray, paddedStridesAreHonouredByEveryAccessor) {
  // Extent is the last element's offset plus one: 1*16 + 2*1 + 1 = 19, so offsets 3 to 15 are
  // padding.
  MLMultiArray a({2, 3}, MLMultiArrayDataType::float32, {16, 1});
  EXPECT_EQ(a.extent(), 19);
  EXPECT_FALSE(a.isContiguous());
  float* raw = a.data<float>();
  // The -1 sentinel lets the checks below show that setValue and fill write only offsets 0-2 and
  // 16-18.
  for (int i = 0; i < 32; ++i) raw[i] = -1;  // padding sentinel everywhere
  // Linear index i maps to element (i / 3, i % 3), so index 3 is (1, 0) at offset 16 and holds 3 +
  // 1 = 4.
  for (int i = 0; i < 6; ++i) a.setValue(i, i + 1);
  EXPECT_EQ(raw[16], 4);  // element (1, 0)
  EXPECT_EQ(a.offsetOf({1, 2}), 18);
  EXPECT_EQ(raw[3], -1);
  a.fill(7);
  EXPECT_EQ(raw[2], 7);
  EXPECT_EQ(raw[3], -1);
  EXPECT_EQ(raw[15], -1);

  MLMultiArray copy = a.contiguousCopy();
  EXPECT_TRUE(copy.isContiguous());
  EXPECT_EQ(copy.value(5), 7);
}

TEST(MLMultiArray, copyElementsConvertsBetweenLayoutsAndTypes) {
  MLMultiArray src({2, 3}, MLMultiArrayDataType::float32, {16, 1});
  for (int i = 0; i < 6; ++i) src.setValue(i, 0.5 * i);
  MLMultiArray half({2, 3}, MLMultiArrayDataType::float16);
  half.copyElements(src);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(half.value(i), 0.5 * i);
  MLMultiArray ints({2, 3}, MLMultiArrayDataType::int32, {4, 1});
  ints.copyElements(src);
  // 0.5 * 5 = 2.5 becomes 2 when converted to int32.
  EXPECT_EQ(ints.value(5), 2);  // 2.5 truncated
  // A {3, 2} source has the same count as {2, 3} but a different shape, and that is refused.
  EXPECT_THROW(ints.copyElements(MLMultiArray({3, 2}, MLMultiArrayDataType::float32)), MLError);
}

TEST(MLMultiArray, viewsStayInsideTheirSourceAndKeepItAlive) {
  // The lambda's local source is destroyed on return, so reading the view afterwards shows that
  // the view shares ownership of the storage.
  MLMultiArray view = [] {
    MLMultiArray source({4, 4}, MLMultiArrayDataType::float32);
    for (int i = 0; i < 16; ++i) source.setValue(i, i);
    return MLMultiArray::view(source, 12, {4});
  }();  // the source handle is gone; the view keeps its memory
  EXPECT_EQ(view.value(0), 12);
  EXPECT_EQ(view.value(3), 15);

  MLMultiArray source({10}, MLMultiArrayDataType::float32);
  // Offset 6 plus 4 elements ends exactly at 10; offset 7 would end at 11.
  EXPECT_NO_THROW(MLMultiArray::view(source, 6, {4}));
  EXPECT_THROW(MLMultiArray::view(source, 7, {4}), MLError);
  EXPECT_THROW(MLMultiArray::view(source, -1, {2}), MLError);
  // Padded strides count: rows of 16 do not fit in 10 elements.
  EXPECT_THROW(MLMultiArray::view(source, 0, {2, 3}, {16, 1}), MLError);
}

TEST(MLMultiArray, handlesShareTheArray) {
  MLMultiArray a({3}, MLMultiArrayDataType::float32);
  MLMultiArray b = a;
  b.setValue(1, 5);
  EXPECT_EQ(a.value(1), 5);
  EXPECT_TRUE(a.isSameArray(b));
  EXPECT_FALSE(a.isSameArray(MLMultiArray({3}, MLMultiArrayDataType::float32)));
  EXPECT_TRUE(a.overlaps(MLMultiArray::view(a, 2, {1})));
}

TEST(MLMultiArray, callerMemoryAndBadLayouts) {
  int freed = 0;
  {
    auto* memory = new float[4]{1, 2, 3, 4};
    // Both handles share the caller's buffer, so the deleter runs once, when the last of them
    // leaves the scope.
    MLMultiArray a(memory, {2, 2}, MLMultiArrayDataType::float32, {2, 1}, [&](void* p) {
      delete[] static_cast<float*>(p);
      ++freed;
    });
    MLMultiArray copy = a;
    EXPECT_EQ(copy.value(3), 4);
  }
  EXPECT_EQ(freed, 1);
  struct Case {
    const char* name;
    std::vector<std::int64_t> shape, strides;
  } cases[] = {
      {"negative dimension", {2, -1}, {1, 1}},
      {"rank mismatch", {2, 2}, {1}},
      {"negative stride", {2, 2}, {-2, 1}},
      {"overflowing count", {std::int64_t{1} << 40, std::int64_t{1} << 40}, {std::int64_t{1} << 40, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      MLMultiArray(c.shape, MLMultiArrayDataType::float32, c.strides);
      ADD_FAILURE();
    } catch (const MLError& e) {
      EXPECT_EQ(e.kind(), MLError::Kind::invalidArray);
    }
  }
  EXPECT_THROW(MLMultiArray(nullptr, {2}, MLMultiArrayDataType::float32, {1}, nullptr), MLError);
}

}  // namespace
}  // namespace platform::ml
