/*
 * Checks the latent sampler's sizing, masking, statistics and determinism, and the multi-array
 * helpers' shape checks and element conversion. A seeded uniform source makes sampled latents
 * repeatable, while the system source is checked only for range and for varying between runs.
 */
#include "speech/tts/voices/supertonic/Supertonic3LatentSampler.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/ml/MLError.h"
#include "speech/tts/voices/supertonic/Supertonic3Error.h"
#include "speech/tts/voices/supertonic/Supertonic3MultiArray.h"
#include "testing/SeededUniform.h"

namespace VoxLattice {
namespace {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

Supertonic3LatentSampler::RandomSource seeded(std::uint32_t seed) { return voxl::testing::seededUniform(seed); }

TEST(Supertonic3LatentSampler, sizesTheLatentFromTheLongestDuration) {
  // 1.2 s at 44.1 kHz is 52,920 samples: 17.2 latent frames of 3,072, so 18.
  const float durations[] = {1.2f};
  const auto result = Supertonic3LatentSampler::sampleNoisyLatent(durations, 44100, 512, 6, 24, seeded(1));
  EXPECT_EQ(result.dims, (Supertonic3LatentSampler::Dims{1, 144, 18}));
  ASSERT_EQ(result.noisyLatent.size(), 144u * 18u);
  EXPECT_EQ(result.latentMask, std::vector<float>(18, 1.0f));
  double sum = 0, squares = 0;
  for (const float value : result.noisyLatent) {
    ASSERT_TRUE(std::isfinite(value));
    sum += value;
    squares += value * value;
  }
  const double mean = sum / result.noisyLatent.size();
  EXPECT_NEAR(mean, 0.0, 0.1);
  // Over 144 × 18 = 2,592 values the mean must be within 0.1 of 0 and the variance within 0.15 of
  // 1.
  EXPECT_NEAR(squares / result.noisyLatent.size() - mean * mean, 1.0, 0.15);

  // The same source gives the same latent; the system's generator differs each time.
  EXPECT_EQ(Supertonic3LatentSampler::sampleNoisyLatent(durations, 44100, 512, 6, 24, seeded(1)).noisyLatent,
            result.noisyLatent);
  // Two unseeded runs are expected to differ; equal latents would mean the system source repeated
  // itself.
  EXPECT_NE(Supertonic3LatentSampler::sampleNoisyLatent(durations, 44100, 512, 6, 24).noisyLatent,
            Supertonic3LatentSampler::sampleNoisyLatent(durations, 44100, 512, 6, 24).noisyLatent);
}

TEST(Supertonic3LatentSampler, masksAndZeroesFramesPastEachItemsLength) {
  const float durations[] = {0.1f, 0.2f};  // 4,410 and 8,820 samples: 2 and 3 frames
  const auto result = Supertonic3LatentSampler::sampleNoisyLatent(durations, 44100, 512, 6, 24, seeded(7));
  EXPECT_EQ(result.dims, (Supertonic3LatentSampler::Dims{2, 144, 3}));
  EXPECT_EQ(result.latentMask, (std::vector<float>{1, 1, 0, 1, 1, 1}));
  // Item 0's third frame sits at index c × 3 + 2 of its channel rows and lies past its 2 frames,
  // so it must be zero.
  for (int c = 0; c < 144; ++c) EXPECT_EQ(result.noisyLatent[static_cast<size_t>(c * 3 + 2)], 0.0f) << c;
  // Item 1's third frame, at offset 144 × 3 + 2, lies within its 3 frames and is drawn.
  EXPECT_NE(result.noisyLatent[144 * 3 + 2], 0.0f);

  const auto none = Supertonic3LatentSampler::sampleNoisyLatent({}, 44100, 512, 6, 24, seeded(1));
  // An empty batch still computes 144 channels but has no frames.
  EXPECT_EQ(none.dims, (Supertonic3LatentSampler::Dims{0, 144, 0}));
  // The length of 5 is clamped to the width of 3.
  EXPECT_EQ(Supertonic3LatentSampler::mask({0, 5}, 3), (std::vector<float>{0, 0, 0, 1, 1, 1}));

  const auto random = Supertonic3LatentSampler::systemRandom();
  for (int i = 0; i < 3000; ++i) {
    const float u = random();
    ASSERT_GE(u, 0.0f);
    ASSERT_LT(u, 1.0f);
  }
}

TEST(Supertonic3MultiArray, buildsArraysOfMatchingCountAndReadsAnyElementType) {
  const float values[] = {1, 2, 3, 4, 5, 6};
  const MLMultiArray array = Supertonic3MultiArray::makeFloat32(values, {2, 3});
  EXPECT_EQ(array.shape(), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(Supertonic3MultiArray::extractFloats(array), std::vector<float>(std::begin(values), std::end(values)));
  const std::int32_t ids[] = {7};
  // An empty shape is a scalar holding one element.
  EXPECT_EQ(Supertonic3MultiArray::makeInt32(ids, {}).count(), 1);

  try {
    // The value count must equal the shape's product: 6 values against [1, 4] are refused, and the
    // message names the function.
    Supertonic3MultiArray::makeFloat32(values, {1, 4});
    ADD_FAILURE() << "accepted";
  } catch (const Supertonic3Error& error) {
    EXPECT_STREQ(error.what(), "Supertonic3 makeFloat32 tensor shape mismatch: expected 4 (shape [1, 4]), got 6");
  }
  try {
    Supertonic3MultiArray::makeInt32(ids, {2});
    ADD_FAILURE() << "accepted";
  } catch (const Supertonic3Error& error) {
    EXPECT_STREQ(error.what(), "Supertonic3 makeInt32 tensor shape mismatch: expected 2 (shape [2]), got 1");
  }

  // Float16, float64 and int32 storage must all come back as floats.
  for (const auto type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float64, MLMultiArrayDataType::int32}) {
    MLMultiArray other({3}, type);
    for (int i = 0; i < 3; ++i) other.setValue(i, i + 1.0);
    EXPECT_EQ(Supertonic3MultiArray::extractFloats(other), (std::vector<float>{1, 2, 3}));
  }
  // Strides {4, 1} leave padding after each row of 2; extractFloats must return the four logical
  // values in order, not raw storage.
  MLMultiArray padded({2, 2}, MLMultiArrayDataType::float32, {4, 1});
  for (int i = 0; i < 4; ++i) padded.setValue(i, i);
  EXPECT_EQ(Supertonic3MultiArray::extractFloats(padded), (std::vector<float>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace VoxLattice
