/*
 * Makes zero-filled arrays and the initial channel, time and length caches built from them, and
 * reads those caches back out of a model's output by name. Extraction gives none for each name the
 * output lacks, or whose value is not a multi-array, and leaves the decision of what to do about
 * it to the caller.
 */
#include "speech/asr-streaming/EncoderCacheManager.h"

#include "speech/foundation/MLMultiArrayExtensions.h"

namespace VoxLattice::EncoderCacheManager {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

MLMultiArray createZeroArray(const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType) {
  MLMultiArray array(shape, dataType);
  // New arrays start zeroed; the explicit fill keeps that true whatever the allocator does.
  reset(array, 0.0);
  return array;
}

Caches createInitialCaches(const CacheConfig& config) {
  // The caches are created in channel, time, len order. If a later creation throws, the arrays
  // already made are dropped and nothing is returned.
  MLMultiArray channel = createZeroArray(config.channelShape, MLMultiArrayDataType::float32);
  MLMultiArray time = createZeroArray(config.timeShape, MLMultiArrayDataType::float32);
  MLMultiArray len = createZeroArray(config.lenShape, MLMultiArrayDataType::int32);
  return {std::move(channel), std::move(time), std::move(len)};
}

namespace {
std::optional<MLMultiArray> arrayNamed(const platform::ml::MLFeatureProvider& output, const std::string& name) {
  const auto value = output.featureValue(name);
  // A name the output does not contain gives none. A value of another kind gives whatever
  // multiArrayValue returns, which the test shows to be none as well.
  if (!value) return std::nullopt;
  return value->multiArrayValue();
}
}  // namespace

ExtractedCaches extractCachesFromOutput(const platform::ml::MLFeatureProvider& output, const std::string& channelKey,
                                        const std::string& timeKey, const std::string& lenKey) {
  return {arrayNamed(output, channelKey), arrayNamed(output, timeKey), arrayNamed(output, lenKey)};
}

}  // namespace VoxLattice::EncoderCacheManager
