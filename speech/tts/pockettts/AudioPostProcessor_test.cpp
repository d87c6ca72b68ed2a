/*
 * Checks the post-processing filters by their effect on synthetic sines at 24 kHz, and by exact
 * outputs on constant, tiny and identity cases.
 */
#include "speech/tts/pockettts/AudioPostProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

namespace VoxLattice {
namespace {

constexpr float kRate = 24000.0f;

// By default this is one second of a unit-amplitude sine at the test rate.
std::vector<float> sine(double hz, std::size_t count = 24000) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
  }
  return out;
}

// Level of the second half (after the filter settled) relative to a unit sine, in dB.
double levelDb(const std::vector<float>& x) {
  // The RMS of a unit sine is √0.5, so an untouched sine reads 0 dB.
  double sum = 0.0;
  for (std::size_t i = x.size() / 2; i < x.size(); ++i) sum += static_cast<double>(x[i]) * x[i];
  const double rms = std::sqrt(sum / static_cast<double>(x.size() - x.size() / 2));
  return 20.0 * std::log10(rms / std::sqrt(0.5));
}

TEST(AudioPostProcessorTest, frequencyResponses) {
  // Each measurement filters a fresh one-second sine and then measures only its settled second
  // half.
  auto filtered = [](double hz, const std::function<void(std::span<float>)>& filter) {
    std::vector<float> x = sine(hz);
    filter(x);
    return levelDb(x);
  };
  auto rumble = [](std::span<float> x) { AudioPostProcessor::removeRumble(x, kRate, 80.0f); };
  auto shelf = [](std::span<float> x) { AudioPostProcessor::deEss(x, kRate, 6000.0f, -3.0f); };
  auto chain = [](std::span<float> x) { AudioPostProcessor::applyTtsPostProcessing(x, kRate, -3.0f, false); };
  // 50 Hz sits below the 80 Hz corner, so the high-pass cuts it by more than 3 dB, while 1 kHz
  // passes almost whole.
  EXPECT_LT(filtered(50, rumble), -3.0);
  EXPECT_NEAR(filtered(1000, rumble), 0.0, 0.2);  // the discrete one-pole loses 0.12 dB here
  // 10 kHz lies well above the 6 kHz shelf corner and takes the full -3 dB, while 1 kHz is nearly
  // untouched.
  EXPECT_NEAR(filtered(10000, shelf), -3.0, 0.5);
  EXPECT_NEAR(filtered(1000, shelf), 0.0, 0.3);
  EXPECT_NEAR(filtered(10000, chain), -3.0, 0.5);
  EXPECT_LT(filtered(50, chain), -3.0);
  // No shelf for a reduction of 0 dB or more: the chain is the high-pass alone.
  std::vector<float> a = sine(9000), b = sine(9000);
  // Equality is exact because the shelf is skipped entirely, not run with a gain of 0 dB.
  AudioPostProcessor::applyTtsPostProcessing(a, kRate, 0.0f, false);
  AudioPostProcessor::removeRumble(b, kRate, 80.0f);
  EXPECT_EQ(a, b);
  // Smoothing lowers the top of the spectrum.
  EXPECT_LT(filtered(11000, [](std::span<float> x) { AudioPostProcessor::smoothHighFrequencies(x, kRate, 10000.0f); }),
            -1.0);
}

TEST(AudioPostProcessorTest, constantAndShortArrays) {
  std::vector<float> constant(100, 0.5f);
  // The high-pass of a constant is zero everywhere after the kept first sample.
  AudioPostProcessor::removeRumble(constant, kRate, 80.0f);
  EXPECT_EQ(constant[0], 0.5f);
  for (std::size_t i = 1; i < constant.size(); ++i) ASSERT_EQ(constant[i], 0.0f) << i;

  std::vector<float> smooth(100, 0.5f);
  AudioPostProcessor::smoothHighFrequencies(smooth, kRate, 10000.0f);
  for (const float v : smooth) ASSERT_NEAR(v, 0.5f, 1e-6f);

  std::vector<float> flat = sine(3000, 200);
  const std::vector<float> original = flat;
  // A 0 dB shelf has unit gain, so the output matches the input up to rounding.
  AudioPostProcessor::deEss(flat, kRate, 6000.0f, 0.0f);
  for (std::size_t i = 0; i < flat.size(); ++i) ASSERT_NEAR(flat[i], original[i], 1e-5f) << i;

  // Empty and one-sample buffers pass every stage unchanged, smoothing included.
  for (const std::vector<float>& input : {std::vector<float>{}, std::vector<float>{0.7f}}) {
    std::vector<float> x = input;
    AudioPostProcessor::applyTtsPostProcessing(x, kRate, -3.0f, true);
    EXPECT_EQ(x, input);
  }
  std::vector<float> two = {0.7f, 0.2f};
  // Two samples are below the shelf's three-sample minimum but enough for the high-pass, which
  // rewrites the second one.
  AudioPostProcessor::deEss(two, kRate, 6000.0f, -3.0f);
  EXPECT_EQ(two, (std::vector<float>{0.7f, 0.2f}));
  AudioPostProcessor::removeRumble(two, kRate, 80.0f);
  EXPECT_EQ(two[0], 0.7f);
  EXPECT_NE(two[1], 0.2f);
}

}  // namespace
}  // namespace VoxLattice
