/*
 * Checks resolve against a table of requests: exact counts, bounds, zero and negative values, and
 * counts above the embedding count. It also checks that only a minimum above the maximum writes a
 * warning to stderr.
 */
#include "speech/diarization-offline/SpeakerCountConstraints.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/OutputCapture.h"

namespace VoxLattice {
namespace {

TEST(SpeakerCountConstraints, resolvesToAConsistentRange) {
  using Count = std::optional<std::int64_t>;
  // One request with the range and exact count it must resolve to. Empty braces stand for an
  // absent optional.
  struct Case {
    const char* name;
    std::int64_t embeddings;
    Count exact, min, max;
    std::int64_t wantMin, wantMax;
    Count wantExact;
  };
  const Case cases[] = {
      {"exact 3 ignores bounds", 10, 3, 5, 8, 3, 3, 3},
      {"exact above embeddings", 2, 5, {}, {}, 2, 2, 2},
      {"exact 0", 10, 0, {}, {}, 1, 1, 1},
      {"exact negative", 10, -4, {}, {}, 1, 1, 1},
      {"only a minimum", 10, {}, 2, {}, 2, 10, {}},
      {"only a maximum", 10, {}, {}, 4, 1, 4, {}},
      {"minimum above embeddings", 2, {}, 4, {}, 2, 2, 2},
      {"no embeddings", 0, {}, 2, {}, 1, 1, 1},
      {"nothing asked", 10, {}, {}, {}, 1, 10, {}},
  };
  // Stderr is captured across the whole loop, so a warning from any case fails the final
  // expectation.
  voxl::testing::OutputCapture capture(STDERR_FILENO);
  for (const Case& c : cases) {
    // Puts the case name into any failure message from this iteration.
    SCOPED_TRACE(c.name);
    const auto resolved = SpeakerCountConstraints::resolve(c.embeddings, c.exact, c.min, c.max);
    EXPECT_EQ(resolved.minSpeakers, c.wantMin);
    EXPECT_EQ(resolved.maxSpeakers, c.wantMax);
    EXPECT_EQ(resolved.numSpeakers, c.wantExact);
  }
  // "minimum above embeddings" stays silent because both bounds are cut to 2 embeddings before the
  // comparison.
  EXPECT_EQ(capture.text(), "");  // none of these repairs a minimum above the maximum
}

TEST(SpeakerCountConstraints, minimumAboveMaximumIsClampedWithAWarning) {
  voxl::testing::OutputCapture capture(STDERR_FILENO);
  const auto resolved = SpeakerCountConstraints::resolve(10, std::nullopt, 5, 3);
  // The aggregate order is numSpeakers, minSpeakers, maxSpeakers.
  EXPECT_EQ(resolved, (SpeakerCountConstraints{3, 3, 3}));
  // The expected line includes the logger's level and name prefix, so the message text must stay
  // as it is.
  EXPECT_NE(capture.text().find("[WARN] [VoxLattice.SpeakerCountConstraints] minSpeakers (5) > maxSpeakers (3); "
                                "clamping minSpeakers to 3\n"),
            std::string::npos);
}

}  // namespace
}  // namespace VoxLattice
