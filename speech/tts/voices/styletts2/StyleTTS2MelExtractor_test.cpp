/*
 * Checks the mel extractor with its default constants. It covers frame counts and the constant
 * value of silence, the band that a pure tone lights, and the window, filterbank and
 * reflect-padding helpers on hand-worked cases.
 */
#include "speech/tts/voices/styletts2/StyleTTS2MelExtractor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace VoxLattice {
namespace {

// Zero input has zero energy in every bin, so each value is (ln 1e-5 + 4) / 4 = (-11.513 + 4) / 4
// ≈ -1.8782.
const float kSilence = (std::log(1e-5f) + 4.0f) / 4.0f;  // about -1.8782

TEST(StyleTTS2MelExtractor, frameCountsAndSilence) {
  const StyleTTS2MelExtractor extractor;
  struct Case {
    size_t samples;
    int frames;
  };
  // Empty and short inputs are padded to one whole transform.
  const Case cases[] = {{24000, 81}, {0, 1}, {100, 1}, {299, 1}, {300, 2}, {240000, 801}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    const auto result = extractor.compute(std::vector<float>(c.samples, 0.0f));
    EXPECT_EQ(result.frames, c.frames);
    ASSERT_EQ(result.mel.size(), static_cast<size_t>(80 * c.frames));
    for (const float value : result.mel) ASSERT_NEAR(value, kSilence, 1e-5);
  }
  EXPECT_NEAR(kSilence, -1.8782f, 1e-4);
}

TEST(StyleTTS2MelExtractor, aToneLightsTheBandOfItsFrequency) {
  // The filterbank is built for 16 kHz, so 1 kHz at 24 kHz falls where it expects 667 Hz.
  std::vector<float> tone(24000);
  for (size_t i = 0; i < tone.size(); ++i) {
    tone[i] = 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * 1000.0f * static_cast<float>(i) / 24000.0f);
  }
  const StyleTTS2MelExtractor extractor;
  const auto result = extractor.compute(tone);
  ASSERT_EQ(result.frames, 81);
  const auto frames = static_cast<size_t>(result.frames);
  // Frame 40 of 81 lies away from the reflect-padded edges.
  const size_t middle = 40;
  size_t loudest = 0;
  for (size_t b = 1; b < 80; ++b) {
    if (result.mel[b * frames + middle] > result.mel[loudest * frames + middle]) loudest = b;
  }
  // The band whose centre is nearest 667 Hz on the HTK scale over 0-8000 Hz.
  auto mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
  // The 82 filter points are mel(8000) / 81 ≈ 35 mel apart, and band b peaks at point b + 1, hence
  // the minus one. The 667 Hz tone falls near 21.5 steps, and the one-band tolerance absorbs that
  // rounding.
  const double step = mel(8000.0) / 81.0;
  const auto expected = static_cast<size_t>(std::lround(mel(1000.0 * 2.0 / 3.0) / step)) - 1;
  EXPECT_NEAR(static_cast<double>(loudest), static_cast<double>(expected), 1.0);
  // A loud band sits far above the silence level of about -1.88.
  EXPECT_GT(result.mel[loudest * frames + middle], 2.0f);
}

TEST(StyleTTS2MelExtractor, windowFilterbankAndPadding) {
  // 1200 taps centred in 2048 leave 424 zeros on each side.
  const auto window = StyleTTS2MelExtractor::hannWindowPadded(1200, 2048);
  ASSERT_EQ(window.size(), 2048u);
  EXPECT_EQ(window[423], 0.0f);
  EXPECT_EQ(window[424], 0.0f);  // periodic Hann: first value 0
  EXPECT_NEAR(window[424 + 600], 1.0f, 1e-6);
  EXPECT_GT(window[1623], 0.0f);  // last value is not 0
  EXPECT_EQ(window[1624], 0.0f);

  const auto filters = StyleTTS2MelExtractor::htkMelFilterbank(80, 2048, 16000, 0.0f, 8000.0f);
  ASSERT_EQ(filters.size(), 80u * 1025u);
  float peak = 0.0f;
  for (size_t b = 0; b < 80; ++b) {
    EXPECT_EQ(filters[b * 1025], 0.0f) << b;  // 0 Hz
    for (size_t j = 0; j < 1025; ++j) peak = std::max(peak, filters[b * 1025 + j]);
  }
  // The top band's right edge is 8000 Hz, which is exactly bin 1024 at 7.8125 Hz per bin.
  EXPECT_LE(filters[79 * 1025 + 1024], 1e-4f);  // 8000 Hz ends the top band
  EXPECT_LE(peak, 1.0f);
  EXPECT_GT(peak, 0.9f);

  struct Case {
    std::vector<float> signal;
    int pad;
    std::vector<float> padded;
  };
  const Case cases[] = {
      {{1, 2, 3, 4, 5}, 2, {3, 2, 1, 2, 3, 4, 5, 4, 3}},
      {{1, 2}, 3, {2, 2, 2, 1, 2, 1, 1, 1}},  // short: indices clamped into range
      {{7}, 2, {7, 7, 7, 7, 7}},
      {{}, 2, {0, 0, 0, 0}},
      {{1, 2}, 0, {1, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(c.signal, c.pad), c.padded);

  // A window of 1200 is longer than a transform of 1024, which the constructor rejects.
  EXPECT_THROW(StyleTTS2MelExtractor(1024, 1200), std::invalid_argument);
}

}  // namespace
}  // namespace VoxLattice
