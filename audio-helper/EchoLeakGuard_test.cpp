/*
 * Checks the echo guard's derived sizes, its per-block decisions, the gain cap and bypass, and its
 * log rate. The tests use deterministic noise-like signals, so correlations and RMS values are
 * predictable. A uniform signal of amplitude a has an RMS of a/√3.
 */
#include "audio-helper/EchoLeakGuard.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testing/OutputCapture.h"

namespace audiohelper {
namespace {

// A deterministic noise-like signal of a given level.
std::vector<float> signal(size_t n, float amplitude, uint32_t seed) {
  // A linear congruential step; the top 24 bits of the seed become a value in [-1, 1) scaled by
  // the amplitude.
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    x[i] = amplitude * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
  }
  return x;
}

std::vector<float> scaled(std::span<const float> x, float gain) {
  std::vector<float> y(x.begin(), x.end());
  for (float& v : y) v *= gain;
  return y;
}

bool allZero(const std::vector<float>& x) {
  return std::all_of(x.begin(), x.end(), [](float v) { return v == 0.0f; });
}

TEST(EchoLeakGuard, derivesItsSizesFromTheRate) {
  EchoLeakGuard guard(16000);
  EXPECT_EQ(guard.historyMaxSamples(), 32000u);
  EXPECT_EQ(guard.maxLagSamples(), 2400u);
  EXPECT_EQ(guard.lagStepSamples(), 80u);
  EXPECT_EQ(EchoLeakGuard(100).lagStepSamples(), 1u);
  // The history keeps the newest 2 s.
  guard.ingestSystem(std::vector<float>(40000, 0.5f));
  // The latest system block has RMS 0.5, so a silent microphone block is zeroed.
  EXPECT_EQ(guard.suppressEcho(std::vector<float>(1600, 0.0f)), std::vector<float>(1600, 0.0f));
}

TEST(EchoLeakGuard, decidesPerBlock) {
  voxl::testing::OutputCapture errors(STDERR_FILENO);
  const auto history = signal(4000, 0.3f, 11);
  const std::span<const float> newest = std::span(history).last(1600);
  // The window ends 800 samples before the newest sample, a lag reachable in 80-sample steps.
  const std::span<const float> lagged = std::span(history).subspan(4000 - 800 - 1600, 1600);
  const auto unrelated = signal(1600, 0.05f, 99);

  enum class Result { unchanged, zeros, residual };
  struct Case {
    const char* name;
    std::vector<float> history;
    std::vector<float> microphone;
    Result result;
    int64_t dominant = 0, suppressed = 0;
  };
  // Loud speaker: RMS ≈ 0.058 ≥ 0.02 gives zeros; the quiet one, ≈ 0.007, leaves the block
  // unchanged. The 0.02 copy has RMS ≈ 0.0035 and ratio 0.02, so it counts as dominant. The half
  // copy, RMS ≈ 0.087, is too loud for that; its gain-0.5 residual is near zero, so it is counted
  // as suppressed.
  const Case cases[] = {
      {"silent block, loud loudspeaker", signal(1600, 0.1f, 3), std::vector<float>(1600, 0.0f), Result::zeros},
      {"silent block, quiet loudspeaker", signal(1600, 0.012f, 3), std::vector<float>(1600, 0.0f), Result::unchanged},
      {"history shorter than the block", signal(1000, 0.3f, 3), unrelated, Result::unchanged},
      {"uncorrelated", history, unrelated, Result::unchanged},
      {"quiet copy of the newest audio", history, scaled(newest, 0.02f), Result::zeros, 1, 0},
      {"half-level copy 800 samples back", history, scaled(lagged, 0.5f), Result::zeros, 0, 1},
      {"copy plus a louder talker", history,
       [&] {
         // Correlation is about 0.15 / √(0.15² + 0.2²) = 0.6, below 0.7, so the block is kept.
         auto mic = scaled(newest, 0.5f);
         const auto talker = signal(1600, 0.2f, 5);
         for (size_t i = 0; i < mic.size(); ++i) mic[i] += talker[i];
         return mic;
       }(),
       Result::unchanged},
      {"strong copy with a weaker talker", history,
       [&] {
         // Correlation is about 0.27 / 0.28 ≈ 0.96. The residual is roughly the talker, about 0.28
         // of the block's RMS, so the residual is returned.
         auto mic = scaled(newest, 0.9f);
         const auto talker = signal(1600, 0.08f, 5);
         for (size_t i = 0; i < mic.size(); ++i) mic[i] += talker[i];
         return mic;
       }(),
       Result::residual},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh guard per case, so both counters start at zero.
    EchoLeakGuard guard(16000);
    guard.ingestSystem(c.history);
    const auto out = guard.suppressEcho(c.microphone);
    ASSERT_EQ(out.size(), c.microphone.size());
    switch (c.result) {
      case Result::unchanged: EXPECT_EQ(out, c.microphone); break;
      case Result::zeros: EXPECT_TRUE(allZero(out)); break;
      case Result::residual:
        EXPECT_NE(out, c.microphone);
        EXPECT_FALSE(allZero(out));
        break;
    }
    EXPECT_EQ(guard.dominantEchoCount(), c.dominant);
    EXPECT_EQ(guard.suppressCount(), c.suppressed);
  }
  EXPECT_TRUE(EchoLeakGuard(16000).suppressEcho({}).empty());
}

TEST(EchoLeakGuard, capsTheGainAndBypassesMuchLouderBlocks) {
  const auto history = signal(1600, 0.1f, 21);
  {
    // Three times the reference, fully correlated: the gain is capped at 1.5, and the
    // residual (1.5 x reference) is kept.
    EchoLeakGuard guard(16000);
    guard.ingestSystem(history);
    // Correlation 1 passes the bypass check. The residual RMS, 1.5 × ref, is below 0.95 × 3 × ref,
    // so it is returned.
    const auto mic = scaled(history, 3.0f);
    const auto out = guard.suppressEcho(mic);
    for (size_t i = 0; i < out.size(); i += 100) EXPECT_NEAR(out[i], 1.5f * history[i], 1e-5f) << i;
  }
  {
    // Correlation 0.8 at 2.5 times the level: bypassed.
    EchoLeakGuard guard(16000);
    guard.ingestSystem(history);
    // Correlation is about 0.2 / √(0.2² + 0.15²) = 0.8. The RMS ratio is 0.25 / 0.1 = 2.5, over
    // 1.8.
    auto mic = scaled(history, 2.0f);
    const auto other = signal(1600, 0.15f, 77);
    for (size_t i = 0; i < mic.size(); ++i) mic[i] += other[i];
    EXPECT_EQ(guard.suppressEcho(mic), mic);
  }
}

TEST(EchoLeakGuard, logsTheFirstFiveAndEveryHundredth) {
  voxl::testing::OutputCapture errors(STDERR_FILENO);
  EchoLeakGuard guard(16000);
  const auto history = signal(1600, 0.3f, 1);
  guard.ingestSystem(history);
  const auto mic = scaled(history, 0.02f);
  // Each call is a dominant-echo gate: correlation 1, ratio 0.02, RMS ≈ 0.0035.
  for (int i = 0; i < 100; ++i) guard.suppressEcho(mic);
  const std::string text = errors.text();
  EXPECT_NE(text.find("MIXED: Echo guard dominant-render gate #5 (corr=1.000, mic_to_ref=0.020, mic_rms="),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("gate #6 "), std::string::npos);
  EXPECT_NE(text.find("gate #100 "), std::string::npos);
}

}  // namespace
}  // namespace audiohelper
