/*
 * Checks the mel spectrogram against a double-precision recomputation of the same pipeline. It
 * then pins frame counts, zero-filled padding frames, floor values, pre-emphasis, the window and
 * filterbank shape, the nested form and the constructor's refusals. The reference repeats the
 * documented steps on its own, so a change to framing, window, filterbank or log in the class
 * shows up as a log-band difference above 2e-3. Every test builds its instances through make from
 * a Config.
 */
#include "speech/foundation/AudioMelSpectrogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>

namespace VoxLattice {
namespace {

using Mode = AudioMelSpectrogram::LogFloorMode;
using Padding = AudioMelSpectrogram::PaddingMode;

// Fields follow the constructor's parameter order and its defaults, so a designated initializer
// such as {.padTo = 16} changes one setting and keeps the standard set for the rest.
struct Config {
  int sampleRate = 16000, nMels = 128, nFFT = 512, hop = 160, win = 400;
  float preemph = 0.97f;
  int padTo = 1;
  float floor = 5.9604645e-8f;
  Mode mode = Mode::additive;
  bool periodic = false;
};

// Returning the prvalue relies on guaranteed copy elision: the class deletes copying, so it has no
// implicit move either.
AudioMelSpectrogram make(const Config& c) {
  return AudioMelSpectrogram(c.sampleRate, c.nMels, c.nFFT, c.hop, c.win, c.preemph, c.padTo, c.floor, c.mode,
                             c.periodic);
}

// A 220 Hz tone whose amplitude swings between 0.2 and 1.0 of 0.3 at 3 Hz, plus a 2500 Hz tone and
// Gaussian noise. The fixed seed makes every call with the same arguments return the same samples.
std::vector<float> speechLike(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    x[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)) +
                              0.1 * std::sin(2 * M_PI * 2500 * t)) +
           noise(rng);
  }
  return x;
}

// The same computation in double precision: window, Slaney filterbank (from the same
// constants), a direct DFT, the floor and the log. Returns frames x bands.
std::vector<std::vector<double>> reference(const Config& c, const std::vector<float>& audio, float last,
                                           Padding padding, long frames) {
  // Slaney scale: linear at 200/3 Hz per mel below 1000 Hz, so 1000 Hz is mel 15, and logarithmic
  // above it with a step of ln(6.4)/27 per mel.
  const double fsp = 200.0 / 3.0, minLogMel = 1000.0 / fsp, logStep = std::log(6.4) / 27.0;
  auto hzToMel = [&](double f) { return f >= 1000 ? minLogMel + std::log(f / 1000) / logStep : f / fsp; };
  auto melToHz = [&](double m) { return m >= minLogMel ? 1000 * std::exp(logStep * (m - minLogMel)) : fsp * m; };
  const int bins = c.nFFT / 2 + 1;
  std::vector<double> edges(c.nMels + 2);
  const double hi = hzToMel(c.sampleRate / 2.0);
  // The nMels + 2 edges are evenly spaced in mel from 0 to Nyquist, and band m uses edges m, m+1
  // and m+2.
  for (int i = 0; i < c.nMels + 2; ++i) edges[i] = melToHz(i * hi / (c.nMels + 1));
  std::vector<double> window(c.win);
  // The symmetric form divides by win - 1, so both ends are 0 (n = 399 gives cos 2π). The periodic
  // form divides by win, so n = win/2 gives exactly 1.
  for (int n = 0; n < c.win; ++n) window[n] = 0.5 * (1 - std::cos(2 * M_PI * n / (c.periodic ? c.win : c.win - 1)));
  const long pad = padding == Padding::center ? c.nFFT / 2 : 0;
  std::vector<double> signal(audio.size() + 2 * pad, 0.0);
  for (std::size_t j = 0; j < audio.size(); ++j) {
    // Only real audio is pre-emphasised, with `last` standing for the sample before audio[0]; the
    // padding zeros stay zero.
    signal[pad + j] = audio[j] - static_cast<double>(c.preemph) * (j == 0 ? last : audio[j - 1]);
  }
  std::vector<std::vector<double>> out;
  // The window sits centred in the nFFT frame: (512 - 400) / 2 = 56 leading zeros. Samples past
  // the signal's end count as zero.
  const long offset = (c.nFFT - c.win) / 2;
  for (long t = 0; t < frames; ++t) {
    std::vector<double> frame(c.nFFT, 0.0);
    for (long j = 0; j < c.win; ++j) {
      const long at = t * c.hop + offset + j;
      if (at < static_cast<long>(signal.size())) frame[offset + j] = signal[at] * window[j];
    }
    std::vector<double> power(bins);
    for (int k = 0; k < bins; ++k) {
      std::complex<double> sum;
      // Reducing k*n modulo nFFT keeps the angle below 2π, so the phase stays accurate; std::norm
      // gives the unscaled power |X|².
      for (int n = 0; n < c.nFFT; ++n) sum += frame[n] * std::polar(1.0, -2 * M_PI * ((long)k * n % c.nFFT) / c.nFFT);
      power[k] = std::norm(sum);
    }
    std::vector<double> bands(c.nMels);
    for (int m = 0; m < c.nMels; ++m) {
      double sum = 0;
      for (int k = 0; k < bins; ++k) {
        const double q = static_cast<double>(c.sampleRate) * k / c.nFFT, l = edges[m], ce = edges[m + 1],
                     r = edges[m + 2];
        double w = 0;
        // Each triangle peaks at 2/(r - l), so its area in Hz is (r - l) · 2/(r - l) / 2 = 1,
        // which matches the unit-area bands.
        if (l <= q && q < ce) w = 2 / (r - l) * (q - l) / (ce - l);
        else if (ce <= q && q <= r) w = 2 / (r - l) * (r - q) / (r - ce);
        sum += w * power[k];
      }
      bands[m] = c.mode == Mode::additive ? std::log(sum + c.floor) : std::log(std::max(sum, (double)c.floor));
    }
    out.push_back(bands);
  }
  return out;
}

// The reference is asked for result.melLength frames, so this test compares values only;
// frameCountsOfBothFramings checks the counts. The second config sets nFFT equal to win, so the
// window offset is 0, and it turns pre-emphasis off.
TEST(AudioMelSpectrogram, matchesADoublePrecisionReferenceInBothFramingsAndFloors) {
  struct Case {
    const char* name;
    Config config;
    Padding padding;
    bool transposed;
    std::size_t samples;
  };
  Config lsEend{.nMels = 23,
                .nFFT = 400,
                .hop = 160,
                .win = 400,
                .preemph = 0.0f,
                .floor = 1e-10f,
                .mode = Mode::clamped,
                .periodic = true};
  const Case cases[] = {
      {"standard, mel-major", {}, Padding::center, false, 8000},
      {"standard, frame-major", {}, Padding::center, true, 8000},
      {"clamped floor, pre-padded, periodic", lsEend, Padding::prePadded, true, 8000},
      {"clamped floor, centred", lsEend, Padding::center, true, 3000},
  };
  const float last = 0.2f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mel = make(c.config);
    const auto audio = speechLike(c.samples);
    const auto result =
        c.transposed ? mel.computeFlatTransposed(audio, last, c.padding, std::nullopt) : mel.computeFlat(audio, last);
    const auto expected = reference(c.config, audio, last, c.padding, result.melLength);
    ASSERT_EQ(result.melLength, static_cast<int>(expected.size()));
    double worst = 0;
    for (int t = 0; t < result.melLength; ++t) {
      for (int m = 0; m < c.config.nMels; ++m) {
        // Mel-major rows are numFrames long, not melLength, so padTo rounding would shift every
        // row.
        const float got = c.transposed ? result.mel[t * c.config.nMels + m] : result.mel[m * result.numFrames + t];
        worst = std::max(worst, std::abs(got - expected[t][m]));
      }
    }
    EXPECT_LT(worst, 2e-3) << "largest difference of a log band";
  }
}

// Centre padding gives 16000 + 512 samples, and (16512 - 512)/160 + 1 = 101 frames. Without
// padding, (16000 - 512)/160 + 1 = 97. padTo 16 rounds 101 up to 112. Too-short or empty audio
// still yields one output frame of zeros.
TEST(AudioMelSpectrogram, frameCountsOfBothFramings) {
  struct Case {
    const char* name;
    int padTo;
    std::size_t samples;
    bool transposed;
    Padding padding;
    std::optional<int> expected;
    int melLength, numFrames;
  };
  const Case cases[] = {
      {"1 s mel-major", 1, 16000, false, Padding::center, {}, 101, 101},
      {"1 s frame-major", 1, 16000, true, Padding::center, {}, 101, 101},
      {"padTo 16", 16, 16000, false, Padding::center, {}, 101, 112},
      {"padTo 16 frame-major", 16, 16000, true, Padding::center, {}, 101, 112},
      {"pre-padded 1 s", 1, 16000, true, Padding::prePadded, {}, 97, 97},
      {"pre-padded 400", 1, 400, true, Padding::prePadded, {}, 1, 1},
      {"pre-padded 100", 1, 100, true, Padding::prePadded, {}, 0, 1},
      {"expected 5", 1, 16000, true, Padding::center, 5, 5, 5},
      {"empty", 1, 0, false, Padding::center, {}, 0, 1},
      {"empty frame-major", 1, 0, true, Padding::center, {}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mel = make({.padTo = c.padTo});
    const auto audio = speechLike(c.samples);
    const auto r = c.transposed ? mel.computeFlatTransposed(audio, 0, c.padding, c.expected) : mel.computeFlat(audio);
    EXPECT_EQ(r.melLength, c.melLength);
    EXPECT_EQ(r.numFrames, c.numFrames);
    // The output size is always 128 × numFrames, including the single zero frame of empty audio.
    EXPECT_EQ(r.mel.size(), 128u * static_cast<std::size_t>(c.numFrames));
    if (c.melLength == 0) {
      for (float v : r.mel) ASSERT_EQ(v, 0.0f);
    }
    // Frames added by padTo hold 0, unlike frames forced by expectedFrameCount, which hold the log
    // of the floor.
    for (int t = c.melLength; t < c.numFrames; ++t) {  // padding frames stay 0
      for (int m = 0; m < 128; ++m) ASSERT_EQ(c.transposed ? r.mel[t * 128 + m] : r.mel[m * c.numFrames + t], 0.0f);
    }
  }
  // Mel-major and frame-major hold the same values.
  auto mel = make({});
  const auto audio = speechLike(16000);
  // Both calls run on one instance, so exact equality also shows that reused scratch arrays carry
  // nothing from one call into the next.
  const auto a = mel.computeFlat(audio), b = mel.computeFlatTransposed(audio);
  for (int t = 0; t < 101; ++t) {
    for (int m = 0; m < 128; ++m) ASSERT_EQ(a.mel[m * 101 + t], b.mel[t * 128 + m]);
  }
}

TEST(AudioMelSpectrogram, framesPastTheAudioHoldTheLogOfTheFloor) {
  // ln(5.9604645e-8) = ln(2^-24) = -16.635532 and ln(1e-10) = -23.02585. A band with zero power
  // gives these values in both floor modes.
  for (auto [floor, mode, value] :
       {std::tuple{5.9604645e-8f, Mode::additive, -16.635532f}, std::tuple{1e-10f, Mode::clamped, -23.02585f}}) {
    auto mel = make({.floor = floor, .mode = mode});
    // 1600 centred samples give (1600 + 512 - 512)/160 + 1 = 11 frames of audio, so frame 39 of
    // the 40 requested sees only zeros.
    const auto r = mel.computeFlatTransposed(speechLike(1600), 0, Padding::center, 40);
    EXPECT_EQ(r.melLength, 40);
    for (int m = 0; m < 128; ++m) EXPECT_NEAR(r.mel[39 * 128 + m], value, 1e-4f);
    EXPECT_GT(r.mel[0], value + 1.0f);
  }
}

TEST(AudioMelSpectrogram, preEmphasisUsesThePreviousSampleOnlyWhenOn) {
  const auto audio = speechLike(4000);
  auto on = make({});
  // With pre-emphasis at 0.97, the previous sample changes the first filtered sample. At 0 it is
  // multiplied away, so the outputs match exactly.
  EXPECT_NE(on.computeFlat(audio, 0.5f).mel, on.computeFlat(audio, 0.0f).mel);
  auto off = make({.preemph = 0.0f});
  EXPECT_EQ(off.computeFlatTransposed(audio, 0.5f).mel, off.computeFlatTransposed(audio, 0.0f).mel);
}

TEST(AudioMelSpectrogram, windowAndFilterbank) {
  const auto symmetric = make({}).getHannWindow();
  ASSERT_EQ(symmetric.size(), 400u);
  EXPECT_EQ(symmetric[0], 0.0f);
  EXPECT_EQ(symmetric[399], 0.0f);
  const auto periodic = make({.periodic = true}).getHannWindow();
  EXPECT_EQ(periodic[0], 0.0f);
  // 0.5 · (1 - cos(2π · 200/400)) = 0.5 · (1 - cos π) = 1.
  EXPECT_EQ(periodic[200], 1.0f);
  const auto bank = make({}).getFilterbank();
  ASSERT_EQ(bank.size(), 128u);
  for (const auto& row : bank) {
    // 512/2 + 1 = 257 bins. Bin 1 is 31.25 Hz and bin 255 is 7968.75 Hz, which the two band checks
    // below rely on.
    ASSERT_EQ(row.size(), 257u);
    float sum = 0;
    for (float w : row) {
      ASSERT_GE(w, 0.0f);
      sum += w;
    }
    EXPECT_GT(sum, 0.0f);
  }
  EXPECT_GT(bank[0][1], 0.0f);      // the first band starts at 0 Hz
  EXPECT_GT(bank[127][255], 0.0f);  // the last band reaches the Nyquist frequency
}

TEST(AudioMelSpectrogram, plainNestedForm) {
  auto mel = make({});
  // compute frames the raw audio with the 400-sample window, not nFFT. The result has one outer
  // element whose 128 rows each hold one value per frame.
  const auto [nested, frames] = mel.compute(speechLike(16000));
  EXPECT_EQ(frames, 98);  // (16000 - 400) / 160 + 1
  ASSERT_EQ(nested.size(), 1u);
  ASSERT_EQ(nested[0].size(), 128u);
  EXPECT_EQ(nested[0][5].size(), 98u);
  EXPECT_EQ(mel.compute({}).second, 0);
}

TEST(AudioMelSpectrogram, refusesBrokenConfigurations) {
  EXPECT_THROW(make({.hop = 0}), std::invalid_argument);
  // nFFT 256 is shorter than the 400-sample window. A symmetric window of length 1 would divide by
  // win - 1 = 0.
  EXPECT_THROW(make({.nFFT = 256, .win = 400}), std::invalid_argument);
  EXPECT_THROW(make({.win = 1, .periodic = false}), std::invalid_argument);
  EXPECT_THROW(make({.nMels = -1}), std::invalid_argument);
  EXPECT_NO_THROW(make({.padTo = 0}));
  // No transform of length 0: every band is the log of the floor.
  auto empty = make({.nMels = 4, .nFFT = 0, .win = 0, .periodic = true});
  const auto r = empty.computeFlat(speechLike(320));
  // With nFFT 0 there is no centre padding, so 320 samples give 320/160 + 1 = 3 frames.
  EXPECT_EQ(r.melLength, 3);
  for (float v : r.mel) EXPECT_NEAR(v, -16.635532f, 1e-4f);
}

}  // namespace
}  // namespace VoxLattice
