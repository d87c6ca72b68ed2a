/*
 * Checks the default recogniser and decoder settings, the clamping of worker concurrency, and the
 * frame and sample arithmetic of the pipeline constants.
 */
#include "speech/asr/ASRConfig.h"

#include <gtest/gtest.h>

#include "speech/asr/ASRConstants.h"

namespace VoxLattice {
namespace {

TEST(ASRConfig, defaultsAndConcurrencyClamp) {
  const ASRConfig& config = ASRConfig::defaultConfig();
  EXPECT_EQ(config.sampleRate, 16000);
  EXPECT_EQ(config.encoderHiddenSize, 1024);
  EXPECT_EQ(config.parallelChunkConcurrency, 4);
  EXPECT_TRUE(config.streamingEnabled);
  EXPECT_EQ(config.streamingThreshold, 480000);
  EXPECT_EQ(config.tdtConfig, TdtConfig::defaultConfig());
  // A default-constructed configuration equals the shared default, compared field by field through
  // the defaulted equality operator.
  EXPECT_EQ(ASRConfig{}, config);

  struct Case {
    int given, stored;
  };
  // Zero and negative counts are stored as 1; positive counts are kept as given.
  for (const Case c : {Case{-3, 1}, Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{16, 16}}) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(ASRConfig(16000, TdtConfig::defaultConfig(), 1024, c.given).parallelChunkConcurrency, c.stored);
  }
}

TEST(TdtConfig, defaults) {
  const TdtConfig& tdt = TdtConfig::defaultConfig();
  EXPECT_TRUE(tdt.includeTokenDuration);
  EXPECT_EQ(tdt.maxSymbolsPerStep, 10);
  EXPECT_EQ(tdt.durationBins, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(tdt.blankId, 8192);
  EXPECT_EQ(tdt.boundarySearchFrames, 20);
  EXPECT_EQ(tdt.maxTokensPerChunk, 150);
  EXPECT_EQ(tdt.consecutiveBlankLimit, 5);
}

TEST(ASRConstants, frameAndSampleArithmetic) {
  struct Case {
    std::int64_t samples, frames;
  };
  // Frames round up: 1280 samples fill one frame, 1281 need two, and 240000 / 1280 = 187.5 becomes
  // 188. Zero samples need no frame.
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{1280, 1}, Case{1281, 2}, Case{240000, 188}}) {
    SCOPED_TRACE(c.samples);
    EXPECT_EQ(ASRConstants::calculateEncoderFrames(c.samples), c.frames);
  }
  EXPECT_EQ(ASRConstants::minimumRequiredSamples(16000), 4800);
  // The same 0.3 s rule gives 4800 samples at 16 kHz and 13230 at 44.1 kHz; the product is
  // truncated toward zero.
  EXPECT_EQ(ASRConstants::minimumRequiredSamples(44100), 13230);
  EXPECT_EQ(ASRConstants::samplesPerEncoderFrame, ASRConstants::melHopSize * ASRConstants::encoderSubsampling);
}

}  // namespace
}  // namespace VoxLattice
