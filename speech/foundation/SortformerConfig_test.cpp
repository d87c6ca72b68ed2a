#include "speech/foundation/SortformerConfig.h"

#include <gtest/gtest.h>

namespace VoxLattice {
namespace {

using ModelNames::Sortformer::Variant;

TEST(SortformerConfig, presetsHoldTheirGeometry) {
  struct Case {
    const char* name;
    const SortformerConfig& config;
    Variant variant;
    int chunkLen, left, right, fifoLen, spkcacheLen, period;
  };
  const Case cases[] = {
      {"default", SortformerConfig::defaultConfig(), Variant::fastV2_1, 6, 1, 7, 40, 188, 31},
      {"fastV2", SortformerConfig::fastV2(), Variant::fastV2, 6, 1, 7, 40, 188, 31},
      {"fastV2_1", SortformerConfig::fastV2_1(), Variant::fastV2_1, 6, 1, 7, 40, 188, 31},
      {"balancedV2", SortformerConfig::balancedV2(), Variant::balancedV2, 6, 1, 7, 188, 188, 144},
      {"balancedV2_1", SortformerConfig::balancedV2_1(), Variant::balancedV2_1, 6, 1, 7, 188, 188, 144},
      {"highContextV2", SortformerConfig::highContextV2(), Variant::highContextV2, 340, 1, 40, 40, 188, 340},
      {"highContextV2_1", SortformerConfig::highContextV2_1(), Variant::highContextV2_1, 340, 1, 40, 40, 188, 340},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.config.modelVariant, c.variant);
    EXPECT_EQ(c.config.chunkLen, c.chunkLen);
    EXPECT_EQ(c.config.chunkLeftContext, c.left);
    EXPECT_EQ(c.config.chunkRightContext, c.right);
    EXPECT_EQ(c.config.fifoLen, c.fifoLen);
    EXPECT_EQ(c.config.spkcacheLen, c.spkcacheLen);
    EXPECT_EQ(c.config.spkcacheUpdatePeriod, c.period);
    // Shared by every preset.
    EXPECT_EQ(c.config.numSpeakers, 4);
    EXPECT_EQ(c.config.preEncoderDims, 512);
    EXPECT_EQ(c.config.subsamplingFactor, 8);
    EXPECT_EQ(c.config.spkcacheSilFramesPerSpk, 3);
    EXPECT_FALSE(c.config.debugMode);
    EXPECT_EQ(c.config.melFeatures, 128);
    EXPECT_FLOAT_EQ(c.config.silenceThreshold, 0.2f);
    EXPECT_FLOAT_EQ(c.config.frameDurationSeconds(), 0.08f);
  }
}

TEST(SortformerConfig, defaultEqualsFastV21AndDiffersFromFastV2OnlyInVariant) {
  EXPECT_EQ(SortformerConfig::defaultConfig(), SortformerConfig::fastV2_1());
  EXPECT_EQ(SortformerConfig{}, SortformerConfig::defaultConfig());
  SortformerConfig fast = SortformerConfig::fastV2();
  EXPECT_NE(fast, SortformerConfig::defaultConfig());
  fast.modelVariant = Variant::fastV2_1;
  EXPECT_EQ(fast, SortformerConfig::defaultConfig());
}

TEST(SortformerConfig, derivedFrameCounts) {
  EXPECT_EQ(SortformerConfig::defaultConfig().chunkMelFrames(), 112);
  EXPECT_EQ(SortformerConfig::defaultConfig().coreFrames(), 48);
  EXPECT_EQ(SortformerConfig::highContextV2().chunkMelFrames(), 3048);
  EXPECT_EQ(SortformerConfig::highContextV2().coreFrames(), 2720);
}

TEST(SortformerConfig, compatibilityBetweenPresets) {
  EXPECT_TRUE(SortformerConfig::fastV2().isCompatible(SortformerConfig::fastV2_1()));
  EXPECT_FALSE(SortformerConfig::fastV2().isCompatible(SortformerConfig::balancedV2()));
  EXPECT_TRUE(SortformerConfig::highContextV2().isCompatible(SortformerConfig::highContextV2_1()));
}

}  // namespace
}  // namespace VoxLattice
