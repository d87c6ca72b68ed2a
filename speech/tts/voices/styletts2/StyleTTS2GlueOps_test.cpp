/*
 * Tests StyleTTS2GlueOps with small hand-worked inputs: sigmoid sums placed around rounding
 * boundaries, a three-token alignment, and one- and two-channel shifts and style blends. Error
 * paths are checked only by Kind. kindOf hands each failing call to the shared thrownKind helper,
 * so the message text never affects a result.
 */
#include "speech/tts/voices/styletts2/StyleTTS2GlueOps.h"

#include <gtest/gtest.h>

#include <cmath>

#include "speech/tts/voices/styletts2/StyleTTS2Error.h"
#include "testing/ErrorText.h"

namespace VoxLattice {
namespace {

using namespace StyleTTS2GlueOps;

// The logit whose sigmoid is p.
float logit(double p) { return static_cast<float>(std::log(p / (1.0 - p))); }

StyleTTS2Error::Kind kindOf(const std::function<void()>& call) {
  return voxl::testing::thrownKind<StyleTTS2Error>(call);
}

TEST(StyleTTS2GlueOps, durationsRoundTheSigmoidSumsAndKeepAtLeastOneFrame) {
  // Five bins per token; a probability of 0 stands for a logit of -40.
  struct Case {
    std::vector<double> sigmoids;
    int frames;
  };
  const Case cases[] = {
      {{0.2, 0.2, 0, 0, 0}, 1},        // 0.4
      {{0.5, 0.5, 0.5, 0.5, 0.5}, 3},  // 2.5: halves away from zero
      {{0.9, 0.9, 0.9, 0.79, 0}, 3},   // 3.49
      {{0, 0, 0, 0, 0}, 1},            // at least one frame
      {{0.99, 0.99, 0.99, 0.99, 0.99}, 5},
  };
  std::vector<float> logits;
  for (const Case& c : cases) {
    // -40 stands in for probability 0 because logit(0) would take the log of zero; its sigmoid is
    // about 4e-18, too small to move any sum.
    for (const double p : c.sigmoids) logits.push_back(p == 0 ? -40.0f : logit(p));
  }
  // All five tokens go through one call as shape [1, 5, 5], so the logits must be laid out token
  // by token, as they were pushed above.
  const auto durations = roundDurations(logits, {1, static_cast<std::int64_t>(std::size(cases)), 5});
  ASSERT_EQ(durations.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(durations[i], cases[i].frames) << i;

  // {1, 25} has two dimensions instead of three. {1, 5, 3} asks for 15 values against 25 logits.
  // Both are shape errors.
  EXPECT_EQ(kindOf([&] { roundDurations(logits, {1, 25}); }), StyleTTS2Error::Kind::invalidTensorShape);
  EXPECT_EQ(kindOf([&] { roundDurations(logits, {1, 5, 3}); }), StyleTTS2Error::Kind::invalidTensorShape);
  const std::vector<float> bad = {NAN};
  // A NaN logit is reported as a failed inference, not as a shape error.
  EXPECT_EQ(kindOf([&] { roundDurations(bad, {1, 1, 1}); }), StyleTTS2Error::Kind::inferenceFailed);
}

TEST(StyleTTS2GlueOps, alignmentSpreadsTokensOverTheirFrames) {
  const std::vector<int> durations = {2, 1, 3};
  const Alignment alignment = buildAlignmentMatrix(durations);
  ASSERT_EQ(alignment.totalFrames, 6);
  const std::vector<float> expected = {1, 1, 0, 0, 0, 0,  //
                                       0, 0, 1, 0, 0, 0,  //
                                       0, 0, 0, 1, 1, 1};
  EXPECT_EQ(alignment.matrix, expected);

  // Two channels [2, 3] times the alignment: each token's column over its frames.
  const std::vector<float> features = {1, 2, 3, 10, 20, 30};
  // Channel 0 holds the token values 1, 2, 3 and channel 1 holds 10, 20, 30. Durations 2, 1, 3
  // repeat each value over its token's frames.
  const std::vector<float> product = matmulAligned(features, 2, 3, alignment.matrix, 6);
  EXPECT_EQ(product, (std::vector<float>{1, 1, 2, 3, 3, 3, 10, 10, 20, 30, 30, 30}));
  // Any matrix multiplies as a plain product.
  const std::vector<float> general = {0.5f, 2.0f};
  // A 1 x 2 feature row times a 2 x 1 column: 4 * 0.5 + 6 * 2 = 14, showing that weights other
  // than 0 and 1 are applied.
  EXPECT_EQ(matmulAligned(std::vector<float>{4, 6}, 1, 2, general, 1), (std::vector<float>{14}));

  // Five frames against the 3 x 6 alignment fail the size check.
  EXPECT_EQ(kindOf([&] { matmulAligned(features, 2, 3, alignment.matrix, 5); }),
            StyleTTS2Error::Kind::invalidTensorShape);
  EXPECT_EQ(kindOf([&] { buildAlignmentMatrix(std::vector<int>{1, 0}); }), StyleTTS2Error::Kind::invalidTensorShape);
}

TEST(StyleTTS2GlueOps, transposeShiftAndBlend) {
  EXPECT_EQ(transposeLast2D(std::vector<float>{1, 2, 3, 4, 5, 6}, 2, 3), (std::vector<float>{1, 4, 2, 5, 3, 6}));
  // The shift repeats frame 0 and drops the last frame; a single frame comes back unchanged, and
  // zero frames are refused below.
  EXPECT_EQ(hifiganShift(std::vector<float>{1, 2, 3}, 1, 3), (std::vector<float>{1, 1, 2}));
  EXPECT_EQ(hifiganShift(std::vector<float>{1, 2, 5, 6}, 2, 2), (std::vector<float>{1, 1, 5, 5}));
  EXPECT_EQ(hifiganShift(std::vector<float>{7}, 1, 1), (std::vector<float>{7}));
  EXPECT_EQ(kindOf([&] { hifiganShift(std::vector<float>{}, 1, 0); }), StyleTTS2Error::Kind::invalidTensorShape);
  EXPECT_EQ(kindOf([&] {
              transposeLast2D(std::vector<float>{1, 2, 3}, 2, 2);
            }),
            StyleTTS2Error::Kind::invalidTensorShape);

  // sampled[i] = i and every reference value is -1, so each blended value can be worked out by
  // hand.
  std::vector<float> sampled(256), reference(256);
  for (int i = 0; i < 256; ++i) {
    sampled[static_cast<size_t>(i)] = static_cast<float>(i);
    reference[static_cast<size_t>(i)] = -1.0f;
  }
  const BlendedStyle style = blendStyle(sampled, reference, 0.25f, 0.5f);
  ASSERT_EQ(style.ref128.size(), 128u);
  ASSERT_EQ(style.s128.size(), 128u);
  EXPECT_FLOAT_EQ(style.ref128[4], 0.25f * 4 - 0.75f);
  // s128[4] reads sampled index 132 (128 + 4): 0.5 * 132 + 0.5 * -1 = 65.5.
  EXPECT_FLOAT_EQ(style.s128[4], 0.5f * 132 - 0.5f);
  const BlendedStyle sampledOnly = blendStyle(sampled, reference, 1.0f, 1.0f);
  const BlendedStyle referenceOnly = blendStyle(sampled, reference, 0.0f, 0.0f);
  // With alpha and beta at 1 the sampled values are copied, and s128[0] is sampled[128] = 128; at
  // 0 the reference's -1 is copied.
  EXPECT_EQ(sampledOnly.s128[0], 128.0f);
  EXPECT_EQ(referenceOnly.ref128[127], -1.0f);
  // 255 sampled values fail the 256-value check.
  EXPECT_EQ(kindOf([&] { blendStyle(std::vector<float>(255), reference, 0.3f, 0.7f); }),
            StyleTTS2Error::Kind::invalidTensorShape);
}

}  // namespace
}  // namespace VoxLattice
