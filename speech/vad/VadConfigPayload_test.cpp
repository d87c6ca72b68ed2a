/*
 * Checks makeSegmentationConfig in two ways. It must start from
 * VadSegmentationConfig::defaultConfig() and let each present key overwrite only its own field.
 * Each out-of-range value must throw a VadError of kind invalidConfiguration, and the test
 * compares its full message word for word.
 */
#include "speech/vad/VadConfigPayload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "speech/vad/VadError.h"

namespace VoxLattice {
namespace {

TEST(MakeSegmentationConfig, presentKeysReplaceTheirFieldOnly) {
  // A missing payload and a payload with no keys both give exactly the defaults.
  EXPECT_EQ(makeSegmentationConfig(std::nullopt), VadSegmentationConfig::defaultConfig());
  EXPECT_EQ(makeSegmentationConfig(VadConfigPayload{}), VadSegmentationConfig::defaultConfig());

  auto expected = VadSegmentationConfig::defaultConfig();
  expected.minSpeechDuration = 1.0;
  EXPECT_EQ(makeSegmentationConfig(VadConfigPayload{.minSpeechSeconds = 1.0}), expected);

  expected = VadSegmentationConfig::defaultConfig();
  // The threshold key lands in silenceThresholdForSplit as a float, so the expected value is 0.9f
  // rather than the double 0.9.
  expected.silenceThresholdForSplit = 0.9f;
  EXPECT_EQ(makeSegmentationConfig(VadConfigPayload{.threshold = 0.9}), expected);

  const auto all = makeSegmentationConfig(VadConfigPayload{.minSpeechSeconds = 0.2,
                                                           .minSilenceSeconds = 0.5,
                                                           .maxSpeechSeconds = 30,
                                                           .speechPaddingSeconds = 0,
                                                           .threshold = 0});
  EXPECT_EQ(all.minSilenceDuration, 0.5);
  EXPECT_EQ(all.maxSpeechDuration, 30.0);
  EXPECT_EQ(all.speechPadding, 0.0);
  // A threshold of 0 is accepted yet leaves negativeThreshold unset, and minSilenceAtMaxSpeech,
  // which no key names, is expected at 0.098.
  EXPECT_FALSE(all.negativeThreshold);
  EXPECT_EQ(all.minSilenceAtMaxSpeech, 0.098);
}

TEST(MakeSegmentationConfig, outOfRangeValuesAreRefusedByKey) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    VadConfigPayload payload;
    const char* message;
  };
  // The other three durations accept 0, but max_speech_seconds must be above 0. Every duration
  // stops at 1e9 seconds, and NaN fails and prints as nan. The threshold range [0, 1] includes
  // both ends, so -0.0001 fails.
  const Case cases[] = {
      {{.minSpeechSeconds = -0.1},
       "vad_config min_speech_seconds must be at least 0 and at most 1e+09 seconds (got -0.1)"},
      {{.minSilenceSeconds = 1e300},
       "vad_config min_silence_seconds must be at least 0 and at most 1e+09 seconds (got 1e+300)"},
      {{.maxSpeechSeconds = 0}, "vad_config max_speech_seconds must be above 0 and at most 1e+09 seconds (got 0)"},
      {{.speechPaddingSeconds = nan},
       "vad_config speech_padding_seconds must be at least 0 and at most 1e+09 seconds (got nan)"},
      {{.threshold = 1.5}, "vad_config threshold must be from 0 to 1 (got 1.5)"},
      {{.threshold = -0.0001}, "vad_config threshold must be from 0 to 1 (got -0.0001)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      makeSegmentationConfig(c.payload);
      ADD_FAILURE() << "no error";
    } catch (const VadError& e) {
      EXPECT_EQ(e.kind(), VadError::Kind::invalidConfiguration);
      EXPECT_EQ(std::string(e.what()), std::string("Invalid VAD configuration: ") + c.message);
    }
  }
}

}  // namespace
}  // namespace VoxLattice
