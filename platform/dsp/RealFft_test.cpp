/*
 * Checks RealFft against a direct transform in double for lengths 1, 2, 7, 400, 512 and 1024,
 * checks that a zero length leaves outputs untouched, and runs eight threads that each plan a new
 * length while computing the shared length 512, whose power spectra must match a reference bit for
 * bit.
 */
#include "platform/dsp/RealFft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <thread>
#include <vector>

namespace platform::dsp {
namespace {

std::vector<std::complex<double>> naiveDft(const std::vector<float>& x) {
  const std::size_t n = x.size();
  std::vector<std::complex<double>> out(n / 2 + 1);
  for (std::size_t k = 0; k < out.size(); ++k) {
    for (std::size_t t = 0; t < n; ++t) {
      // Reducing k*t modulo n keeps the angle in (-2π, 0], so cos and sin only get small
      // arguments; for n = 7, k = 3, t = 5 the index 15 becomes 1.
      const double angle = -2.0 * M_PI * static_cast<double>(k * t % n) / static_cast<double>(n);
      out[k] += static_cast<double>(x[t]) * std::complex<double>(std::cos(angle), std::sin(angle));
    }
  }
  return out;
}

TEST(RealFft, matchesADirectTransformForEvenOddAndPrimeLengths) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (std::size_t n : {1u, 2u, 7u, 400u, 512u, 1024u}) {
    SCOPED_TRACE(n);
    std::vector<float> x(n);
    for (float& v : x) v = uniform(rng);
    RealFft fft(n);
    ASSERT_TRUE(fft.isValid());
    ASSERT_EQ(fft.binCount(), n / 2 + 1);
    std::vector<float> re(fft.binCount()), im(fft.binCount()), power(fft.binCount());
    fft.forward(x.data(), re.data(), im.data());
    fft.powerSpectrum(x.data(), power.data());
    const auto expected = naiveDft(x);
    // Rounding error grows with the number of terms summed: n = 1024 allows about 0.01 on each
    // part.
    const double tolerance = 1e-5 * static_cast<double>(n);
    for (std::size_t k = 0; k < expected.size(); ++k) {
      EXPECT_NEAR(re[k], expected[k].real(), tolerance) << k;
      EXPECT_NEAR(im[k], expected[k].imag(), tolerance) << k;
      // An error δ in X moves |X|^2 by about 2|X|δ, so the power tolerance grows with |X|.
      EXPECT_NEAR(power[k], std::norm(expected[k]), tolerance * (1.0 + std::abs(expected[k])) * 2) << k;
    }
  }
}

TEST(RealFft, zeroLengthIsInvalidAndLeavesOutputAlone) {
  RealFft fft(0);
  EXPECT_FALSE(fft.isValid());
  float power = 3.0f;
  // The null input is never read, because an invalid object returns before its copy.
  fft.powerSpectrum(nullptr, &power);
  EXPECT_EQ(power, 3.0f);
}

TEST(RealFft, objectsMadeAndRunOnManyThreadsAtOnceAgree) {
  std::vector<float> x(512);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.05f * static_cast<float>(i));
  std::vector<float> reference(257);
  // Planning length 512 here, before any thread starts, puts it in the shared cache, so the
  // threads only execute that plan while other lengths are being planned.
  RealFft(512).powerSpectrum(x.data(), reference.data());
  std::vector<std::vector<float>> results(8, std::vector<float>(257));
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
      threads.emplace_back([&, t] {
        // Lengths unseen so far are planned concurrently with the shared one.
        RealFft other(256 + 2 * t);
        RealFft fft(512);
        for (int i = 0; i < 200; ++i) fft.powerSpectrum(x.data(), results[t].data());
      });
    }
  }
  // The jthreads joined at the end of the block; vector equality compares every float exactly.
  for (const auto& r : results) EXPECT_EQ(r, reference);
}

}  // namespace
}  // namespace platform::dsp
