/*
 * Tests MagpieKvCache from construction through seeding, exchanging arrays with the model by
 * output name, swapping its double buffers and taking in step outputs one layer at a time. It also
 * checks that MagpiePrefill's batched and step-by-step prefills fill identical caches, and what
 * makeUnconditional returns. Error cases go through `failure`, which requires a MagpieError of
 * kind inferenceFailed and returns its message, so each test compares the full text. The cache
 * exposes its live arrays (cachesK, cachesV, positions) and back arrays (the *Back accessors); the
 * tests check identity with isSameArray rather than comparing contents.
 */
#include "speech/tts/magpie/MagpieKvCache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "platform/ml/MLModel.h"
#include "speech/tts/magpie/MagpieError.h"
#include "speech/tts/magpie/MagpiePrefill.h"
#include "testing/MagpieRepoBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// Returns "no error" when the call does not throw, so a missing throw shows up as a message
// mismatch. Exception types other than MagpieError propagate and fail the test.
std::string failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const MagpieError& error) {
    EXPECT_EQ(error.kind(), MagpieError::Kind::inferenceFailed);
    return error.what();
  }
  return "no error";
}

// Prefill outputs for every layer: keys 1, values 2 (16-bit), of the given type and shape.
MLDictionaryFeatureProvider prefillOutputs(int layers, std::vector<std::int64_t> shape,
                                           MLMultiArrayDataType type = MLMultiArrayDataType::float16) {
  // One array per layer, keyed by prefillCacheOutputKeys in layer order, so `layers` must not
  // exceed that key list.
  std::map<std::string, MLFeatureValue> features;
  for (int i = 0; i < layers; ++i) {
    MLMultiArray array(shape, type);
    // The first half of the elements is 1 and the second half is 2. For shape {2, 1, 512, 12, 64},
    // count is 786432 and half is 393216, so the leading index 0 slab holds 1 and index 1 holds 2.
    const std::int64_t half = array.count() / 2;
    for (std::int64_t e = 0; e < array.count(); ++e) array.setValue(e, e < half ? 1.0 : 2.0);
    features.emplace(MagpieKvCache::prefillCacheOutputKeys[static_cast<std::size_t>(i)], MLFeatureValue(array));
  }
  return MLDictionaryFeatureProvider(features);
}

TEST(MagpieKvCacheTest, startsEmptyAndIsSeededFromThePrefillOutputs) {
  // The last three arguments become the trailing cache dimensions, as the {1, 512, 12, 64} shape
  // check below shows.
  MagpieKvCache cache(12, 512, 12, 64);
  EXPECT_EQ(cache.position(), 0);
  EXPECT_EQ(cache.cachesK()[11].shape(), (std::vector<std::int64_t>{1, 512, 12, 64}));
  EXPECT_EQ(cache.positionsBack()[0].dataType(), MLMultiArrayDataType::float16);
  // Seeding sets position() to the given count and every layer's position array to that same
  // value.
  cache.seedFromPrefillOutputs(prefillOutputs(12, {2, 1, 512, 12, 64}), 110);
  EXPECT_EQ(cache.position(), 110);
  for (int i = 0; i < 12; ++i) {
    // Element 512*12*64-1 is the last one of the key slab, so it is still 1. V's element 0 is the
    // first of the value slab, so it is 2. The back arrays stay zero after seeding.
    EXPECT_EQ(cache.cachesK()[static_cast<std::size_t>(i)].value(512 * 12 * 64 - 1), 1.0);
    EXPECT_EQ(cache.cachesV()[static_cast<std::size_t>(i)].value(0), 2.0);
    EXPECT_EQ(cache.positions()[static_cast<std::size_t>(i)].value(0), 110.0);
    EXPECT_EQ(cache.cachesKBack()[static_cast<std::size_t>(i)].value(0), 0.0);
  }
  // Zero layers is accepted, and 13 is rejected with std::invalid_argument.
  EXPECT_EQ(MagpieKvCache(0, 8, 1, 1).position(), 0);
  EXPECT_THROW(MagpieKvCache(13, 8, 1, 1), std::invalid_argument);
}

// The three cases are a float32 array, a shape with its first two dimensions swapped, and only one
// layer provided, so the second layer's key is absent. Each message names the offending output.
TEST(MagpieKvCacheTest, refusesPrefillOutputsOfTheWrongTypeShapeOrName) {
  struct Case {
    MLDictionaryFeatureProvider outputs;
    std::string message;
  } cases[] = {
      {prefillOutputs(2, {2, 1, 16, 2, 4}, MLMultiArrayDataType::float32),
       "Magpie decoder_prefill inference failed: prefill output var_208 dtype is 65568, expected fp16"},
      {prefillOutputs(2, {1, 2, 16, 2, 4}),
       "Magpie decoder_prefill inference failed: prefill output var_208 has unexpected shape [1, 2, 16, 2, 4]"},
      {prefillOutputs(1, {2, 1, 16, 2, 4}),
       "Magpie decoder_prefill inference failed: missing prefill output key var_374"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A fresh cache per case keeps one failure from affecting the next.
    MagpieKvCache cache(2, 16, 2, 4);
    EXPECT_EQ(failure([&] { cache.seedFromPrefillOutputs(c.outputs, 4); }), c.message);
  }
}

TEST(MagpieKvCacheTest, exchangesStateByNameAndAdoptsOutputsWholeLayersOnly) {
  MagpieKvCache cache(2, 16, 2, 4);
  std::map<std::string, MLFeatureValue> inputs;
  // Two layers give six input entries. The checks show these share storage with the live arrays
  // rather than holding copies.
  cache.addInputs(inputs);
  std::map<std::string, MLMultiArray> backings;
  // Backings bind output names to the back arrays, so the model writes its next state into them.
  cache.addOutputBackings(backings);
  EXPECT_EQ(inputs.size(), 6u);
  EXPECT_TRUE(inputs.at("cache_v1").multiArrayValue()->isSameArray(cache.cachesV()[1]));
  EXPECT_TRUE(inputs.at("position0").multiArrayValue()->isSameArray(cache.positions()[0]));
  EXPECT_TRUE(backings.at("new_k_3").isSameArray(cache.cachesKBack()[1]));
  EXPECT_TRUE(backings.at("var_169").isSameArray(cache.positionsBack()[0]));

  const MLMultiArray liveK = cache.cachesK()[0], backK = cache.cachesKBack()[0];
  // swapBackings exchanges live and back arrays, and a second swap restores the original pairing.
  // That is why the backing captured before the swaps still matches positionsBack afterwards.
  cache.swapBackings();
  EXPECT_TRUE(cache.cachesK()[0].isSameArray(backK));
  EXPECT_TRUE(cache.cachesKBack()[0].isSameArray(liveK));
  cache.swapBackings();
  EXPECT_TRUE(cache.cachesK()[0].isSameArray(liveK));
  EXPECT_TRUE(cache.positionsBack()[1].isSameArray(backings.at("var_339")));

  // Outputs lacking new_v_1: layer 0 keeps its arrays.
  MLMultiArray k({1, 16, 2, 4}, MLMultiArrayDataType::float16), position({1}, MLMultiArrayDataType::float16);
  std::map<std::string, MLFeatureValue> outputs{{"new_k_1", MLFeatureValue(k)}, {"var_169", MLFeatureValue(position)}};
  // Layer 0 lacks its V output, so absorbOutputs throws and layer 0 keeps its previous arrays. A
  // layer is adopted only when all its outputs are present.
  EXPECT_EQ(failure([&] { cache.absorbOutputs(MLDictionaryFeatureProvider(outputs)); }),
            "Magpie decoder_step inference failed: missing V cache output key new_v_1");
  EXPECT_TRUE(cache.cachesK()[0].isSameArray(liveK));

  // Layer 0 complete, layer 1 without its position: layer 0 is adopted.
  outputs.emplace("new_v_1", MLFeatureValue(k));
  outputs.emplace("new_k_3", MLFeatureValue(k));
  outputs.emplace("new_v_3", MLFeatureValue(k));
  position.setValue(0, 7);
  // Layer 0 is adopted before layer 1 fails. position() then reads 7 from layer 0's new position
  // array.
  EXPECT_EQ(failure([&] { cache.absorbOutputs(MLDictionaryFeatureProvider(outputs)); }),
            "Magpie decoder_step inference failed: missing position output key var_339");
  EXPECT_TRUE(cache.cachesK()[0].isSameArray(k));
  EXPECT_EQ(cache.position(), 7);

  // absorbOutputs accepts a float32 position array holding NaN. The error only appears when
  // position() reads it.
  MLMultiArray bad({1}, MLMultiArrayDataType::float32);
  bad.setValue(0, std::numeric_limits<double>::quiet_NaN());
  outputs.insert_or_assign("var_169", MLFeatureValue(bad));
  outputs.emplace("var_339", MLFeatureValue(bad));
  cache.absorbOutputs(MLDictionaryFeatureProvider(outputs));
  EXPECT_EQ(failure([&] { (void)cache.position(); }),
            "Magpie decoder_step inference failed: cache position is not a finite number");
}

// The fast path runs the prefill model once; the slow path steps the step model once per speaker
// row. Both must reach position 4, and each layer's K and V caches must match byte for byte.
TEST(MagpiePrefillTest, batchedAndStepByStepPrefillFillTheSameCaches) {
  voxl::testing::TempDir dir;
  const auto repo = voxl::testing::writeMagpieRepo(dir.path() / "magpie-tts", {.tokenizerLanguages = {}});
  const auto step = platform::ml::MLModel::load(repo / "decoder_step.mlmodelc");
  const auto prefillModel = platform::ml::MLModel::load(repo / "decoder_prefill.mlmodelc");
  std::vector<float> speaker(4 * 16);
  // Distinct values per element make a misplaced row show up as a mismatch.
  for (std::size_t i = 0; i < speaker.size(); ++i) speaker[i] = static_cast<float>(i) * 100.0f;
  const MLMultiArray encoderOutput({1, 256, 16}, MLMultiArrayDataType::float32);
  const MLMultiArray mask({1, 256}, MLMultiArrayDataType::float32);

  const MagpiePrefill prefill(step);
  MagpieKvCache fast(2, 128, 2, 4), slow(2, 128, 2, 4);
  prefill.prefillFast(*prefillModel, speaker, 4, 16, encoderOutput, mask, fast);
  prefill.prefill(speaker, 4, 16, encoderOutput, mask, slow);
  EXPECT_EQ(fast.position(), 4);
  EXPECT_EQ(slow.position(), 4);
  for (std::size_t i = 0; i < 2; ++i) {
    for (const auto& [a, b] :
         {std::pair(fast.cachesK()[i], slow.cachesK()[i]), std::pair(fast.cachesV()[i], slow.cachesV()[i])}) {
      ASSERT_EQ(a.dataType(), MLMultiArrayDataType::float16);
      ASSERT_EQ(b.dataType(), MLMultiArrayDataType::float16);
      // 128*2*4 fp16 elements at 2 bytes each is 2048 bytes, the whole {1, 128, 2, 4} layer.
      EXPECT_EQ(std::memcmp(a.dataPointer(), b.dataPointer(), 128 * 2 * 4 * 2), 0);
    }
  }
  // Index 3*8+7 is the last element of row 3, the final prefilled position. It is nonzero, so the
  // matching bytes are not both zero.
  EXPECT_EQ(fast.cachesK()[1].value(3 * 8 + 7), slow.cachesK()[1].value(3 * 8 + 7));
  EXPECT_NE(fast.cachesK()[1].value(3 * 8 + 7), 0.0);
  // 63 floats instead of 4 x 16 = 64 are rejected.
  EXPECT_THROW(prefill.prefill(std::vector<float>(63), 4, 16, encoderOutput, mask, slow), std::invalid_argument);

  const auto [neutral, neutralMask] = MagpiePrefill::makeUnconditional({1, 256, 768}, 256);
  EXPECT_EQ(neutral.shape(), (std::vector<std::int64_t>{1, 256, 768}));
  EXPECT_EQ(neutral.dataType(), MLMultiArrayDataType::float32);
  EXPECT_EQ(neutralMask.shape(), (std::vector<std::int64_t>{1, 256}));
  double total = 0;
  // Sampling every 97th element keeps the zero check cheap.
  for (std::int64_t i = 0; i < neutral.count(); i += 97) total += std::abs(neutral.value(i));
  EXPECT_EQ(total, 0.0);
  EXPECT_EQ(neutralMask.value(0), 1.0);
  for (std::int64_t i = 1; i < 256; ++i) ASSERT_EQ(neutralMask.value(i), 0.0);
}

}  // namespace
}  // namespace VoxLattice
