// Speech segmentation over chunk probabilities (no model needed).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "speech/vad/VadManager.h"

namespace VoxLattice {
namespace {

using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Only the probabilities differ between entries; the flag, time and state are fixed placeholders.
std::vector<VadResult> results(const std::vector<float>& probabilities) {
  std::vector<VadResult> out;
  for (float p : probabilities) out.push_back({p, false, 0.0, VadState::initial()});
  return out;
}

// Expands (value, count) runs, so {{0.1, 2}, {0.9, 3}} gives five values.
std::vector<float> repeat(std::initializer_list<std::pair<float, int>> runs) {
  std::vector<float> p;
  for (auto [value, count] : runs) p.insert(p.end(), static_cast<std::size_t>(count), value);
  return p;
}

// Rounds seconds back to samples, so the segments compare as exact integers despite floating-point
// seconds.
Ranges samples(const std::vector<VadSegment>& segments) {
  Ranges r;
  for (const auto& s : segments) r.emplace_back(std::llround(s.startTime * 16000), std::llround(s.endTime * 16000));
  return r;
}

TEST(VadSegmentation, casesOverChunkProbabilities) {
  // No model is loaded, because this segmentSpeech overload works on ready-made chunk results.
  const VadManager vad(VadConfig::defaultConfig(), nullptr);
  const auto defaults = VadSegmentationConfig::defaultConfig();
  // With the default offset this is 0.70, the lowest value that still keeps speech going.
  const float exit = defaults.effectiveNegativeThreshold(0.85f);
  auto withMinSpeech = defaults;
  withMinSpeech.minSpeechDuration = 0.3;
  auto wide = defaults;
  wide.speechPadding = 0.5;
  wide.minSilenceDuration = 0.5;
  auto shortMax = defaults;  // maximum speech 16000 - 4096 - 2*1856 = 8192 samples
  shortMax.maxSpeechDuration = 1.0;
  shortMax.speechPadding = 0.116;
  ASSERT_EQ(shortMax.maxSpeechSamples(), 8192);

  struct Case {
    const char* name;
    std::vector<float> probabilities;
    std::int64_t totalSamples;
    VadSegmentationConfig config;
    Ranges expected;
  };
  // First case: speech covers chunks 2 to 10, so the segment starts at 2*4096 - 1600 = 6592 and
  // ends at 11*4096 + 1600 = 46656. Gap case: speech stops at 8192 and resumes at 20480; that
  // 12288-sample gap is under 2*8000 padding, so both segments meet at its middle, 14336.
  const std::vector<Case> cases = {
      {"one speech, padded", repeat({{0.1f, 2}, {0.9f, 9}, {0.1f, 9}}), 81920, defaults, {{6592, 46656}}},
      {"no results", {}, 81920, defaults, {}},
      {"no samples", repeat({{0.9f, 3}}), 0, defaults, {}},
      {"enter threshold starts speech, exit threshold opens no silence",
       repeat({{0.85f, 1}, {exit, 5}}),
       24576,
       defaults,
       {{0, 24576}}},
      {"a short final silence does not shorten the last speech",
       repeat({{0.1f, 1}, {0.9f, 2}, {0.1f, 2}}),
       20000,
       defaults,
       {{2496, 20000}}},
      {"one-chunk speech kept by default", repeat({{0.1f, 1}, {0.9f, 1}, {0.1f, 5}}), 28672, defaults, {{2496, 9792}}},
      {"one-chunk speech dropped below the minimum",
       repeat({{0.1f, 1}, {0.9f, 1}, {0.1f, 5}}),
       28672,
       withMinSpeech,
       {}},
      {"a gap shorter than twice the padding is shared",
       repeat({{0.9f, 2}, {0.1f, 3}, {0.9f, 2}}),
       28672,
       wide,
       {{0, 14336}, {14336, 28672}}},
      {"over-long speech without a silence is cut at the chunk, then waits for speech",
       repeat({{0.9f, 6}}),
       24576,
       shortMax,
       {{0, 14144}, {14528, 24576}}},
      {"over-long speech is split at its silence",
       repeat({{0.9f, 1}, {0.1f, 1}, {0.9f, 4}}),
       24576,
       shortMax,
       {{0, 5952}, {6336, 22336}}},
  };
  // SCOPED_TRACE labels any failure with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = results(c.probabilities);
    EXPECT_EQ(samples(vad.segmentSpeech(r, c.totalSamples, c.config)), c.expected);
  }
}

// 6592 / 16000 = 0.412 s and 46656 / 16000 = 2.916 s; 46656 - 6592 = 40064 samples.
TEST(VadSegmentation, theExampleInSeconds) {
  const VadManager vad(VadConfig::defaultConfig(), nullptr);
  const auto r = results(repeat({{0.1f, 2}, {0.9f, 9}, {0.1f, 9}}));
  const auto segments = vad.segmentSpeech(r, 81920, VadSegmentationConfig::defaultConfig());
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_DOUBLE_EQ(segments[0].startTime, 0.412);
  EXPECT_DOUBLE_EQ(segments[0].endTime, 2.916);
  EXPECT_EQ(segments[0].startSample(), 6592);
  EXPECT_EQ(segments[0].sampleCount(), 40064);
}

TEST(VadSegmentationConfig, thresholdsAndValidation) {
  auto config = VadSegmentationConfig::defaultConfig();
  EXPECT_FLOAT_EQ(config.enterThreshold(0.85f), 0.85f);
  EXPECT_NEAR(config.effectiveNegativeThreshold(0.85f), 0.70f, 1e-6);
  EXPECT_FLOAT_EQ(config.effectiveNegativeThreshold(0.1f), 0.01f);
  config.negativeThreshold = 0.4f;
  EXPECT_NEAR(config.enterThreshold(0.85f), 0.55f, 1e-6);
  EXPECT_FLOAT_EQ(config.effectiveNegativeThreshold(0.55f), 0.4f);
  config.negativeThreshold = 0.9f;
  EXPECT_FLOAT_EQ(config.enterThreshold(0.85f), 1.0f);

  auto unlimited = VadSegmentationConfig::defaultConfig();
  unlimited.maxSpeechDuration = std::numeric_limits<double>::infinity();
  EXPECT_NO_THROW(unlimited.validate());
  EXPECT_FALSE(unlimited.maxSpeechSamples());

  auto bad = VadSegmentationConfig::defaultConfig();
  // 1e300 is far above kMaxDurationSeconds, so validation refuses it.
  bad.minSilenceDuration = 1e300;  // its sample count would not fit
  try {
    bad.validate();
    FAIL() << "no error";
  } catch (const VadError& e) {
    EXPECT_EQ(e.kind(), VadError::Kind::invalidConfiguration);
    EXPECT_STREQ(e.what(),
                 "Invalid VAD configuration: minSilenceDuration must be a finite number of seconds at least 0 and "
                 "at most 1e+09 (got 1e+300)");
  }
  const VadManager vad(VadConfig::defaultConfig(), nullptr);
  const auto r = results({0.9f});
  // segmentSpeech rejects the invalid configuration with the same error type, even for a single
  // speech chunk.
  EXPECT_THROW(vad.segmentSpeech(r, 4096, bad), VadError);
}

}  // namespace
}  // namespace VoxLattice
