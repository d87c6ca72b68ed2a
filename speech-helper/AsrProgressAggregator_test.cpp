/*
 * Checks the progress aggregator against fixed report sequences. It covers the local load of four
 * models, out-of-range, NaN and infinite fractions, the eight-load share that a listing sets up,
 * and the cap at 1 when more loads finish than expected.
 */
#include "speech-helper/AsrProgressAggregator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace QuorvalenSpeechHelper {
namespace {

using Phase = VoxLattice::DownloadUtils::DownloadPhase;
using ModelLoadProgress = VoxLattice::DownloadUtils::DownloadProgress;

TEST(AsrProgressAggregator, localLoadOfFourModelsGivesTheFixedSequence) {
  AsrProgressAggregator aggregator;
  // The first nothing-to-fetch report lifts the bar straight to 0.5 with the checking message,
  // because no load has finished yet.
  std::vector<ModelLoadProgress> reports{{0.5, Phase::downloading(0, 0)}};
  for (const char* name :
       {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}) {
    reports.push_back({0.5, Phase::compiling(name)});
    reports.push_back({1.0, Phase::compiling(name)});
  }
  // A model's 0.5 report adds nothing (y is 0), and its 1.0 report adds a quarter of the second
  // half. The first model ends at 0.5 + 0.5 * 1 / 4 = 0.625, and the fourth at 0.5 + 0.5 * (1 + 3)
  // / 4 = 1.0.
  const std::vector<double> expected{0.5, 0.5, 0.625, 0.625, 0.75, 0.75, 0.875, 0.875, 1.0};
  ASSERT_EQ(reports.size(), expected.size());
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const auto envelope = aggregator.envelope(reports[i]);
    EXPECT_EQ(envelope, (SpeechEnvelope{.ok = true,
                                        .event = "progress",
                                        .progress = expected[i],
                                        .message = i == 0 ? "Checking speech model files" : "Optimizing speech model"}))
        << i;
  }
  // A later "nothing to fetch" after loads says it is optimizing and keeps the fraction.
  EXPECT_EQ(aggregator.envelope({0.5, Phase::downloading(0, 0)}).message, "Optimizing speech model");
}

TEST(AsrProgressAggregator, clampsFractionsAndNeverGoesDown) {
  const struct {
    std::vector<ModelLoadProgress> reports;
    double progress;
    const char* message;
  } cases[] = {
      {{{1.5, Phase::compiling("Encoder.mlmodelc")}}, 0.625, "Optimizing speech model"},
      {{{std::nan(""), Phase::compiling("Encoder.mlmodelc")}}, 0.5, "Optimizing speech model"},
      {{{-3.0, Phase::listing()}}, 0.0, "Checking speech model files"},
      {{{0.3, Phase::downloading(1, 4)}}, 0.3, "Downloading speech model files"},
      {{{0.9, Phase::downloading(3, 4)}}, 0.5, "Downloading speech model files"},
      // A listing means the set is fetched first: eight loads share the second half.
      {{{0.1, Phase::listing()}, {1.0, Phase::compiling("A")}}, 0.5625, "Optimizing speech model"},
      // A listing after loads lowers nothing.
      {{{1.0, Phase::compiling("A")}, {0.2, Phase::listing()}}, 0.625, "Checking speech model files"},
      {{{0.4, Phase::downloading(1, 2)}, {0.1, Phase::downloading(1, 2)}}, 0.4, "Downloading speech model files"},
      {{{std::numeric_limits<double>::infinity(), Phase::downloading(1, 2)}}, 0.5, "Downloading speech model files"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    AsrProgressAggregator aggregator;
    SpeechEnvelope last;
    for (const auto& report : cases[i].reports) last = aggregator.envelope(report);
    EXPECT_EQ(last.progress, cases[i].progress) << i;
    EXPECT_EQ(last.message, cases[i].message) << i;
  }
}

TEST(AsrProgressAggregator, moreLoadsThanExpectedStopAtOne) {
  AsrProgressAggregator aggregator;
  // The finished-load count stops at four, so the next candidate, 0.5 + 0.5 * (1 + 4) / 4 = 1.125,
  // is capped to 1.0.
  for (int i = 0; i < 6; ++i) aggregator.envelope({1.0, Phase::compiling("M")});
  EXPECT_EQ(aggregator.envelope({1.0, Phase::compiling("M")}).progress, 1.0);
}

}  // namespace
}  // namespace QuorvalenSpeechHelper
