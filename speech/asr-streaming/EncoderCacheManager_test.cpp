/*
 * Checks that initial caches get the requested shapes and element types and are all zero, and that
 * every call allocates its own arrays. It also checks that a bad shape raises the runtime's error,
 * and that extraction returns the output's own arrays, with none for a missing name or a non-array
 * value.
 */
#include "speech/asr-streaming/EncoderCacheManager.h"

#include <gtest/gtest.h>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLError.h"

namespace VoxLattice {
namespace {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

bool allZero(const MLMultiArray& array) {
  for (std::int64_t i = 0; i < array.count(); ++i)
    if (array.value(i) != 0.0) return false;
  return true;
}

TEST(EncoderCacheManager, createsZeroCachesOfTheGivenShapes) {
  const auto caches = EncoderCacheManager::createInitialCaches({{17, 1, 70, 512}, {17, 1, 512, 8}, {1}});
  // The count is the product of the dimensions, and the size-1 axis adds nothing.
  EXPECT_EQ(caches.channel.count(), 17 * 70 * 512);
  EXPECT_EQ(caches.channel.dataType(), MLMultiArrayDataType::float32);
  EXPECT_EQ(caches.time.shape(), (std::vector<std::int64_t>{17, 1, 512, 8}));
  EXPECT_EQ(caches.time.dataType(), MLMultiArrayDataType::float32);
  EXPECT_EQ(caches.len.shape(), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(caches.len.dataType(), MLMultiArrayDataType::int32);
  EXPECT_TRUE(allZero(caches.channel) && allZero(caches.time) && allZero(caches.len));
  // Each call allocates fresh arrays, so caches from separate calls never share storage.
  EXPECT_FALSE(caches.channel.isSameArray(EncoderCacheManager::createInitialCaches({{1}, {1}, {1}}).channel));
  // A negative dimension is refused by the runtime with MLError, which passes through
  // createZeroArray unchanged.
  EXPECT_THROW(EncoderCacheManager::createZeroArray({-1, 2}, MLMultiArrayDataType::float32), platform::ml::MLError);
}

TEST(EncoderCacheManager, extractsTheCachesAnOutputHas) {
  const MLMultiArray channel({2}, MLMultiArrayDataType::float32);
  const MLMultiArray len({1}, MLMultiArrayDataType::int32);
  const platform::ml::MLDictionaryFeatureProvider output(std::map<std::string, platform::ml::MLFeatureValue>{
      {"channel", platform::ml::MLFeatureValue(channel)},
      {"len", platform::ml::MLFeatureValue(len)},
      {"time", platform::ml::MLFeatureValue(std::int64_t{3})}});  // not a multi-array
  const auto caches = EncoderCacheManager::extractCachesFromOutput(output, "channel", "time", "len");
  ASSERT_TRUE(caches.channel && caches.len);
  // isSameArray being true means extraction hands back the output's array itself, not a fresh
  // array.
  EXPECT_TRUE(caches.channel->isSameArray(channel));
  EXPECT_TRUE(caches.len->isSameArray(len));
  EXPECT_FALSE(caches.time);
  // An unknown key affects only its own slot.
  EXPECT_FALSE(EncoderCacheManager::extractCachesFromOutput(output, "missing", "time", "len").channel);
}

}  // namespace
}  // namespace VoxLattice
