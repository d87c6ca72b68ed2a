/*
 * Table-driven checks that validateAudio reports its issues in order at each threshold, and that
 * validateEmbedding rejects empty, non-finite and small-norm vectors.
 */
#include "speech/diarization/AudioValidation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace VoxLattice {
namespace {

TEST(AudioValidation, reportsIssuesInOrder) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    float duration;
    std::vector<std::string> issues;
  };
  // Each case sits on one threshold: exactly 16000 samples is 1.0 s and not too short, 8000
  // samples is 0.5 s, and a constant 0.0099 has RMS 0.0099, just under the 0.01 floor; the empty
  // case collects all three issues.
  const Case cases[] = {
      {"no samples", {}, 0.0f, {"Audio too short (minimum 1 second)", "No audio data", "Audio too quiet or silent"}},
      {"one second of 0.5", std::vector<float>(16000, 0.5f), 1.0f, {}},
      {"half a second", std::vector<float>(8000, 0.5f), 0.5f, {"Audio too short (minimum 1 second)"}},
      {"two seconds of zeros", std::vector<float>(32000, 0.0f), 2.0f, {"Audio too quiet or silent"}},
      {"just below the energy floor", std::vector<float>(16000, 0.0099f), 1.0f, {"Audio too quiet or silent"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = AudioValidation::validateAudio(c.samples);
    EXPECT_FLOAT_EQ(result.durationSeconds, c.duration);
    EXPECT_EQ(result.issues, c.issues);
    EXPECT_EQ(result.isValid, c.issues.empty());
  }
}

TEST(AudioValidation, embeddingNeedsFiniteValuesAndANormAboveOneTenth) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(AudioValidation::validateEmbedding({}));
  EXPECT_FALSE(AudioValidation::validateEmbedding(std::vector<float>{0.05f, 0.05f}));
  // The norm here is sqrt(0.02), about 0.141, which is above 0.1; the 0.05 pair above gives about
  // 0.071.
  EXPECT_TRUE(AudioValidation::validateEmbedding(std::vector<float>{0.1f, 0.1f}));
  EXPECT_FALSE(AudioValidation::validateEmbedding(std::vector<float>{0.1f}));  // norm exactly 0.1
  // The non-finite value fails the check even though the finite part alone would pass the norm
  // test.
  EXPECT_FALSE(AudioValidation::validateEmbedding(std::vector<float>{1.0f, nan}));
  EXPECT_FALSE(AudioValidation::validateEmbedding(std::vector<float>{1.0f, inf}));
}

}  // namespace
}  // namespace VoxLattice
