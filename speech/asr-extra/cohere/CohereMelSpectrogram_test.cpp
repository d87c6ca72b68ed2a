/*
 * Checks the extractor against an independent double-precision front end, then pins frame counts,
 * window layout, normalisation edges, padOrTruncate and the constructor's refusals. referenceMel
 * shares no code with the class. It hard-codes a 512-point FFT and 16 kHz bin spacing, so it is
 * only a valid reference for configurations that keep both, which every call here does. Tolerances
 * are absolute differences on the normalised values.
 */
#include "speech/asr-extra/cohere/CohereMelSpectrogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include "speech/asr-extra/cohere/CohereAsrError.h"

namespace VoxLattice {
namespace {

using Config = CohereMelSpectrogram::Config;

// The whole front end in double precision, straight from its definition (a plain DFT
// per frame, the filter bank and the normalisation in doubles).
std::vector<std::vector<double>> referenceMel(const std::vector<float>& audio, const Config& c) {
  // The FFT size is fixed at 512 rather than derived from winLength, so this matches the extractor
  // only while the window rounds up to 512.
  const int nfft = 512, hop = static_cast<int>(c.hopLength), bins = nfft / 2 + 1, mels = static_cast<int>(c.nMels);
  const int n = static_cast<int>(audio.size());
  std::vector<double> y(audio.begin(), audio.end());
  // Each output reads the original samples, not y, so the backwards loop order does not matter;
  // y[0] keeps audio[0] unchanged.
  if (c.preemph != 0 && n >= 2)
    for (int i = n - 1; i >= 1; --i) y[i] = audio[i] - static_cast<double>(c.preemph) * audio[i - 1];
  // Centred frames: nfft / 2 zeros on each side, so frame t covers padded[t * hop, t * hop + 512)
  // and is centred on sample t * hop.
  std::vector<double> padded(static_cast<std::size_t>(n + nfft), 0.0);
  for (int i = 0; i < n; ++i) padded[i + nfft / 2] = y[i];
  std::vector<double> window(nfft, 0.0);
  // The window sits in the middle of the FFT frame: (512 - 400) / 2 = 56 zeros before it and 56
  // after.
  const int offset = (nfft - static_cast<int>(c.winLength)) / 2;
  for (int i = 0; i < c.winLength; ++i)
    window[offset + i] = 0.5 * (1 - std::cos(2 * std::numbers::pi * i / (c.winLength - 1)));
  // Slaney mel scale: linear at 200/3 Hz per mel below 1000 Hz (1000 Hz is mel 15), logarithmic
  // above, with 27 mels per factor of 6.4.
  auto hzToMel = [](double f) { return f < 1000 ? f / (200.0 / 3) : 15 + std::log(f / 1000) / (std::log(6.4) / 27); };
  auto melToHz = [](double m) { return m < 15 ? m * (200.0 / 3) : 1000 * std::exp((m - 15) * (std::log(6.4) / 27)); };
  std::vector<double> points(mels + 2);
  const double lo = hzToMel(c.fMin), hi = hzToMel(c.fMax);
  // nMels + 2 edges spaced evenly in mel; filter m uses edges m, m + 1 and m + 2 as its left foot,
  // peak and right foot.
  for (int j = 0; j < mels + 2; ++j) points[j] = melToHz(lo + j * (hi - lo) / (mels + 1));
  // Frames past the audio are still produced: 8000 samples give 8000 / 160 + 1 = 51 frames, of
  // which 50 are valid.
  const int frames = n / hop + 1, valid = n / hop;
  std::vector<std::vector<double>> mel(mels, std::vector<double>(frames, 0.0));
  for (int t = 0; t < frames; ++t) {
    std::vector<double> power(bins);
    for (int k = 0; k < bins; ++k) {
      double re = 0, im = 0;
      for (int i = 0; i < nfft; ++i) {
        const double s = padded[t * hop + i] * window[i];
        re += s * std::cos(2 * std::numbers::pi * k * i / nfft);
        im -= s * std::sin(2 * std::numbers::pi * k * i / nfft);
      }
      power[k] = re * re + im * im;
    }
    for (int m = 0; m < mels; ++m) {
      const double l = points[m], ce = points[m + 1], r = points[m + 2];
      double sum = 0;
      for (int k = 0; k < bins; ++k) {
        // The bin centre in Hz assumes 16 kHz audio: 16000 / 512 = 31.25 Hz per bin.
        const double f = 16000.0 * k / nfft;
        if (f < l || f > r) continue;
        // Triangle weight times 2 / (r - l) gives every filter unit area, which is the Slaney
        // normalisation the header names.
        sum += (f <= ce ? (f - l) / (ce - l) : (r - f) / (r - ce)) * 2 / (r - l) * power[k];
      }
      mel[m][t] = std::log(static_cast<double>(c.logZeroGuard) + sum);
    }
  }
  for (auto& row : mel) {
    double mean = 0, sq = 0;
    for (int t = 0; t < valid; ++t) mean += row[t];
    mean /= valid;
    for (int t = 0; t < valid; ++t) sq += (row[t] - mean) * (row[t] - mean);
    // Sample standard deviation (divides by valid - 1); frames from valid onward are set to 0, not
    // normalised.
    const double sd = std::sqrt(sq / (valid - 1));
    for (int t = 0; t < frames; ++t) row[t] = t < valid ? (row[t] - mean) / (sd + c.cmvnEpsilon) : 0.0;
  }
  return mel;
}

// A 440 Hz tone plus seeded Gaussian noise exercises every bin while staying reproducible; half a
// second gives 51 frames.
TEST(CohereMelSpectrogram, matchesDoublePrecisionReference) {
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> audio(8000);
  for (std::size_t i = 0; i < audio.size(); ++i)
    audio[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 16000.0)) +
               noise(random);
  const Config config = Config::cohere();
  const CohereMelSpectrogram extractor(config);
  const auto out = extractor.compute(audio);
  const auto expected = referenceMel(audio, config);
  ASSERT_EQ(out.mel.size(), 128u);
  EXPECT_EQ(out.validFrames, 50);
  double worst = 0;
  for (std::size_t m = 0; m < 128; ++m) {
    ASSERT_EQ(out.mel[m].size(), 51u);
    for (std::size_t t = 0; t < 51; ++t) worst = std::max(worst, std::abs(out.mel[m][t] - expected[m][t]));
  }
  // Largest absolute difference over all 128 x 51 values, which covers float-versus-double and
  // FFT-versus-DFT rounding.
  EXPECT_LT(worst, 2e-3);
}

TEST(CohereMelSpectrogram, frameCountsAndNormalisationEdges) {
  const CohereMelSpectrogram extractor(Config::cohere());
  EXPECT_EQ(extractor.nFFT(), 512);
  EXPECT_EQ(extractor.paddedWindow()[55], 0.0f);  // (512 - 400) / 2 = 56 zeros first
  // Index 56 is the first window sample, 0.5 * (1 - cos 0) = 0, so the window shows its first
  // non-zero value only at index 57.
  EXPECT_EQ(extractor.paddedWindow()[56], 0.0f);  // the symmetric window starts at 0
  // Index 256 is window sample 200 of 400, next to the peak of the symmetric Hann.
  EXPECT_GT(extractor.paddedWindow()[256], 0.99f);

  // One second: 101 frames, 100 valid, the last one zero in every row.
  std::vector<float> second(16000);
  for (std::size_t i = 0; i < second.size(); ++i)
    second[i] = 0.1f * static_cast<float>(std::sin(0.05 * i) + 0.3 * std::sin(1.3 * i));
  const auto out = extractor.compute(second);
  EXPECT_EQ(out.validFrames, 100);
  for (const auto& row : out.mel) {
    ASSERT_EQ(row.size(), 101u);
    EXPECT_EQ(row[100], 0.0f);
  }

  // No samples: one frame, no valid frames, zeroed.
  const auto empty = extractor.compute({});
  // With no samples, n / hop + 1 = 1 frame, and the single frame is zero because no frame is
  // valid.
  ASSERT_EQ(empty.mel[0].size(), 1u);
  EXPECT_EQ(empty.validFrames, 0);
  EXPECT_EQ(empty.mel[0][0], 0.0f);

  // One valid frame: no normalisation, frame 0 keeps its logarithm.
  const std::vector<float> one(200, 0.0f);
  const auto single = extractor.compute(one);
  EXPECT_EQ(single.validFrames, 1);
  // 200 zeros give 200 / 160 = 1 valid frame; the zero spectrum leaves ln(2^-24) unchanged, since
  // one frame is not normalised.
  EXPECT_FLOAT_EQ(single.mel[5][0], std::log(0x1p-24f));
  EXPECT_EQ(single.mel[5][1], 0.0f);

  // Silence is constant in every row: normalised to 0.
  const auto silent = extractor.compute(std::vector<float>(3200, 0.0f));
  for (const auto& row : silent.mel)
    for (float v : row) EXPECT_EQ(v, 0.0f);
}

TEST(CohereMelSpectrogram, preemphasisOffLeavesSamplesUnchanged) {
  Config plain = Config::cohere();
  plain.preemph = 0.0f;
  Config emphasised = Config::cohere();
  std::vector<float> audio(1600);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(std::sin(0.01 * i));
  // A slow sine: pre-emphasis removes most of it, so the two must differ; without it the
  // reference (which skips the step for preemph 0) agrees.
  const auto a = CohereMelSpectrogram(plain).compute(audio);
  const auto b = CohereMelSpectrogram(emphasised).compute(audio);
  const auto expected = referenceMel(audio, plain);
  // Only the plain configuration is compared with the reference; the reference applies
  // pre-emphasis whenever preemph is non-zero.
  EXPECT_NEAR(a.mel[3][4], expected[3][4], 2e-3);
  EXPECT_GT(std::abs(a.mel[0][0] - b.mel[0][0]) + std::abs(a.mel[1][5] - b.mel[1][5]), 1e-3);
}

TEST(CohereMelSpectrogram, padOrTruncate) {
  struct Case {
    std::size_t width;
    std::int64_t valid;
    std::int64_t expectedLength;
  };
  // Widths below, above and equal to 3500; the feature length is min(3500, valid), so 100, 3500
  // and 3500.
  const Case cases[] = {{101, 100, 100}, {3501, 3501, 3500}, {3500, 3500, 3500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    std::vector<std::vector<float>> mel(3, std::vector<float>(c.width, 1.0f));
    mel[1][0] = 7.0f;
    const auto fitted = CohereMelSpectrogram::padOrTruncate(mel, c.valid, 3500);
    EXPECT_EQ(fitted.featureLength, c.expectedLength);
    ASSERT_EQ(fitted.mel.size(), 3u);
    for (const auto& row : fitted.mel) ASSERT_EQ(row.size(), 3500u);
    EXPECT_EQ(fitted.mel[1][0], 7.0f);
    // The last column is original data when the row was cut or already exact, and zero padding
    // when it was widened from 101.
    EXPECT_EQ(fitted.mel[2][3499], c.width >= 3500 ? 1.0f : 0.0f);
    EXPECT_EQ(fitted.mel[2][std::min<std::size_t>(c.width, 3500) - 1], 1.0f);
  }
  // An empty input yields no rows and a feature length of 0 even though validFrames is 10.
  const auto none = CohereMelSpectrogram::padOrTruncate({}, 10, 3500);
  EXPECT_TRUE(none.mel.empty());
  EXPECT_EQ(none.featureLength, 0);
}

TEST(CohereMelSpectrogram, refusesUnusableConfigurations) {
  for (std::int64_t hop : {0, -160}) {
    Config bad = Config::cohere();
    bad.hopLength = hop;
    try {
      CohereMelSpectrogram mel(bad);
      ADD_FAILURE() << "hop " << hop << " accepted";
    } catch (const CohereAsrError& e) {
      EXPECT_EQ(e.kind(), CohereAsrError::Kind::invalidInput);
      // The message carries the rejected hop as given, including its sign.
      EXPECT_EQ(std::string(e.what()), "Invalid input: hopLength must be positive, got " + std::to_string(hop));
    }
  }
  // Refused before the FFT size is doubled up to them: past 2^62 the doubling overflows.
  struct Huge {
    std::int64_t winLength;
    const char* fftSize;
  };
  // Windows of 2^40 + 1 and 2^62 + 1 samples round up to 2^41 and 2^63. The message prints 2^63 in
  // full for both the second window and INT64_MAX, though no int64 can hold that value.
  for (const Huge c :
       {Huge{(std::int64_t{1} << 40) + 1, "2199023255552"}, Huge{(std::int64_t{1} << 62) + 1, "9223372036854775808"},
        Huge{std::numeric_limits<std::int64_t>::max(), "9223372036854775808"}}) {
    SCOPED_TRACE(c.winLength);
    Config huge = Config::cohere();
    huge.winLength = c.winLength;
    try {
      CohereMelSpectrogram mel(huge);
      ADD_FAILURE() << "a window of " << c.winLength << " samples accepted";
    } catch (const CohereAsrError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid input: vDSP.FFT setup failed for n=") + c.fftSize);
    }
  }
  // A one-sample window is the single value 0 in a one-point FFT.
  Config tiny = Config::cohere();
  tiny.winLength = 1;
  const CohereMelSpectrogram one(tiny);
  EXPECT_EQ(one.nFFT(), 1);
  // A one-sample window is a single value in a one-point FFT, and that value is 0.
  EXPECT_EQ(one.paddedWindow(), std::vector<float>{0.0f});
}

}  // namespace
}  // namespace VoxLattice
