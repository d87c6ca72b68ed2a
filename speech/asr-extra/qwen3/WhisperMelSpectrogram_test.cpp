/*
 * Checks compute against a direct double-precision DFT written out from the definition. It also
 * checks frame counts at the boundaries, the constant value for silence, and the floor set 8 log
 * units under the peak. The reference repeats every step of the front end (window, zero padding,
 * HTK edges, area normalisation, whole-input floor), so any change to one of them shows up as a
 * mismatch.
 */
#include "speech/asr-extra/qwen3/WhisperMelSpectrogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace VoxLattice {
namespace {

// The whole front end in double precision from its definition: a plain DFT per frame.
std::vector<std::vector<double>> reference(const std::vector<float>& audio) {
  // Integer division gives the same floor(n / 160) frame count as compute.
  const int n = static_cast<int>(audio.size()), frames = n / 160;
  auto mel = [](double f) { return 2595 * std::log10(1 + f / 700); };
  double edges[130];
  // Edge i is placed at mel(8000) * i / 129. The mel(0) term is zero, so it is left out here.
  for (int i = 0; i < 130; ++i) edges[i] = 700 * (std::pow(10.0, mel(8000) * i / 129 / 2595) - 1);
  std::vector<std::vector<double>> out(128, std::vector<double>(static_cast<std::size_t>(frames)));
  double top = -1e300;
  for (int t = 0; t < frames; ++t) {
    std::vector<double> power(201);
    for (int k = 0; k <= 200; ++k) {
      double re = 0, im = 0;
      for (int i = 0; i < 400; ++i) {
        const int at = t * 160 + i;
        // Samples past the end read as zero, matching the padding of overhanging frames in
        // compute.
        const double x = at < n ? audio[at] * 0.5 * (1 - std::cos(2 * std::numbers::pi * i / 400)) : 0.0;
        re += x * std::cos(2 * std::numbers::pi * k * i / 400);
        im -= x * std::sin(2 * std::numbers::pi * k * i / 400);
      }
      power[k] = re * re + im * im;
    }
    for (int m = 0; m < 128; ++m) {
      double e = 0;
      for (int k = 0; k <= 200; ++k) {
        // Bin k sits at 40 Hz per step, which is 16000 / 400.
        const double f = 40.0 * k;
        const double w = std::max(0.0, std::min((f - edges[m]) / (edges[m + 1] - edges[m]),
                                                (edges[m + 2] - f) / (edges[m + 2] - edges[m + 1])));
        // Multiplying by 2 / width is the same area normalisation the filter bank uses.
        e += w * 2 / (edges[m + 2] - edges[m]) * power[k];
      }
      out[m][t] = std::log10(std::max(e, 1e-10));
      top = std::max(top, out[m][t]);
    }
  }
  for (auto& row : out)
    for (double& v : row) v = (std::max(v, top - 8) + 4) / 4;
  return out;
}

TEST(WhisperMelSpectrogram, matchesDoublePrecisionReference) {
  std::mt19937 random(11);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  // 4077 samples give floor(4077 / 160) = 25 frames. The last frame starts at 3840 and needs
  // samples up to 4239, so it exercises the zero padding.
  std::vector<float> audio(4000 + 77);
  for (std::size_t i = 0; i < audio.size(); ++i)
    audio[i] = 0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * 523.0 * static_cast<double>(i) / 16000)) +
               noise(random);
  WhisperMelSpectrogram mel;
  const auto out = mel.compute(audio);
  const auto expected = reference(audio);
  ASSERT_EQ(out.size(), 128u);
  double worst = 0;
  for (std::size_t m = 0; m < 128; ++m) {
    ASSERT_EQ(out[m].size(), 25u);
    for (std::size_t t = 0; t < 25; ++t) worst = std::max(worst, std::abs(out[m][t] - expected[m][t]));
  }
  // The tolerance absorbs the rounding of the float32 FFT and matrix multiply against the double
  // reference.
  EXPECT_LT(worst, 1e-4);
}

TEST(WhisperMelSpectrogram, framesSilenceAndFloor) {
  WhisperMelSpectrogram mel;
  struct Case {
    std::size_t samples;
    std::size_t frames;
  };
  // 159 samples give no frame, 160 give one, and 16159 give 100 because a 159-sample tail never
  // completes a frame. 0 samples give the empty result.
  const Case cases[] = {{159, 0}, {160, 1}, {16000, 100}, {16159, 100}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    const auto out = mel.compute(std::vector<float>(c.samples, 0.0f));
    if (c.frames == 0) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 128u);
    for (const auto& row : out) {
      ASSERT_EQ(row.size(), c.frames);
      // For silence every energy is floored at 1e-10, whose log is -10, and (-10 + 4) / 4 = -1.5.
      for (float v : row) EXPECT_FLOAT_EQ(v, -1.5f);
    }
  }
  // A loud tone: quiet bands are raised to exactly 8 below the loudest value.
  std::vector<float> tone(3200);
  // A full-scale 1 kHz tone over 3200 samples, which is 20 frames. The test expects the bands far
  // from the tone to hit the relative floor.
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 16000));
  const auto out = mel.compute(tone);
  float top = -1e9f, bottom = 1e9f;
  for (const auto& row : out)
    for (float v : row) top = std::max(top, v), bottom = std::min(bottom, v);
  EXPECT_FLOAT_EQ(bottom, top - 2.0f);  // (top_log - 8 + 4) / 4 = top - 2 after scaling
}

}  // namespace
}  // namespace VoxLattice
