/*
 * Tests the preset geometry and the derived frame counts, how compatibility and equality behave,
 * the three clamps of clamped(), and the exact message validate() gives for each broken rule.
 * Cases are tables run in a loop, with SCOPED_TRACE naming the case that fails.
 */
#include "speech/foundation/SortformerConfig.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "speech/foundation/SortformerError.h"

namespace VoxLattice {
namespace {

using ModelNames::Sortformer::Variant;

TEST(SortformerConfig, presetsHoldTheirGeometry) {
  struct Case {
    const char* name;
    // Held by reference, which is sound because every preset returns a function-local static that
    // outlives the test.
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

// The defaulted operator== compares every field, modelVariant included. So SortformerConfig{}
// equals the default preset through its fastV2_1 initializer, and fastV2 matches once only its
// variant is changed.
TEST(SortformerConfig, defaultEqualsFastV21AndDiffersFromFastV2OnlyInVariant) {
  EXPECT_EQ(SortformerConfig::defaultConfig(), SortformerConfig::fastV2_1());
  EXPECT_EQ(SortformerConfig{}, SortformerConfig::defaultConfig());
  SortformerConfig fast = SortformerConfig::fastV2();
  EXPECT_NE(fast, SortformerConfig::defaultConfig());
  fast.modelVariant = Variant::fastV2_1;
  EXPECT_EQ(fast, SortformerConfig::defaultConfig());
}

TEST(SortformerConfig, derivedFrameCounts) {
  // (6 + 1 + 7) * 8 = 112 input mel frames and 6 * 8 = 48 core frames per chunk.
  EXPECT_EQ(SortformerConfig::defaultConfig().chunkMelFrames(), 112);
  EXPECT_EQ(SortformerConfig::defaultConfig().coreFrames(), 48);
  // (340 + 1 + 40) * 8 = 3048 input and 340 * 8 = 2720 core frames.
  EXPECT_EQ(SortformerConfig::highContextV2().chunkMelFrames(), 3048);
  EXPECT_EQ(SortformerConfig::highContextV2().coreFrames(), 2720);
}

TEST(SortformerConfig, compatibilityBetweenPresets) {
  EXPECT_TRUE(SortformerConfig::fastV2().isCompatible(SortformerConfig::fastV2_1()));
  // Fails on the FIFO length alone, 40 against 188; the chunk frames and cache length agree.
  EXPECT_FALSE(SortformerConfig::fastV2().isCompatible(SortformerConfig::balancedV2()));
  EXPECT_TRUE(SortformerConfig::highContextV2().isCompatible(SortformerConfig::highContextV2_1()));
}

TEST(SortformerConfig, clampedInitializerHoldsTheThreeRules) {
  struct Case {
    const char* name;
    int chunkLen, fifoLen, spkcacheLen, period, silFrames;
    int wantChunkLen, wantSpkcacheLen, wantPeriod;
  };
  // The cache case expects (3 + 1) * 4 = 16 even though numSpeakers is set to 7, which shows the
  // minimum uses the fixed count. In the chunk-0 case with FIFO 0, the period bounds become 1 and
  // 1, so period 0 becomes 1.
  const Case cases[] = {
      {"chunk 0 becomes 1", 0, 40, 188, 31, 3, 1, 188, 31},
      {"negative chunk becomes 1", -5, 40, 188, 31, 3, 1, 188, 31},
      {"cache 10 with 3 silence slots becomes 16", 6, 40, 10, 31, 3, 6, 16, 31},
      {"period 100 is cut to fifo + chunk", 6, 40, 188, 100, 3, 6, 188, 46},
      {"period 2 is raised to chunk", 6, 40, 188, 2, 3, 6, 188, 6},
      {"period uses the clamped chunk", 0, 0, 188, 0, 3, 1, 188, 1},
      {"huge silence count does not overflow", 6, 40, 10, std::numeric_limits<int>::max(),
       std::numeric_limits<int>::max(), 6, std::numeric_limits<int>::max(), 46},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SortformerConfig settings;
    settings.modelVariant = std::nullopt;
    settings.chunkLen = c.chunkLen;
    settings.fifoLen = c.fifoLen;
    settings.spkcacheLen = c.spkcacheLen;
    settings.spkcacheUpdatePeriod = c.period;
    settings.spkcacheSilFramesPerSpk = c.silFrames;
    settings.numSpeakers = 7;  // not settable: back to 4
    const SortformerConfig config = SortformerConfig::clamped(settings);
    EXPECT_EQ(config.chunkLen, c.wantChunkLen);
    EXPECT_EQ(config.spkcacheLen, c.wantSpkcacheLen);
    EXPECT_EQ(config.spkcacheUpdatePeriod, c.wantPeriod);
    EXPECT_EQ(config.numSpeakers, 4);
    EXPECT_FALSE(config.modelVariant.has_value());
  }
  // Values that need no clamp come through unchanged, fields and all.
  EXPECT_EQ(SortformerConfig::clamped(SortformerConfig::balancedV2()), SortformerConfig::balancedV2());
}

TEST(SortformerConfig, validateAcceptsPresetsAndNamesTheFirstBrokenRule) {
  for (const auto* preset :
       {&SortformerConfig::defaultConfig(), &SortformerConfig::balancedV2(), &SortformerConfig::highContextV2_1()})
    EXPECT_NO_THROW(preset->validate());

  struct Case {
    const char* name;
    void (*change)(SortformerConfig&);
    const char* message;
  };
  // Each lambda changes one field of a default configuration, so exactly one rule breaks and its
  // message can be matched in full.
  const Case cases[] = {
      {"chunk 0", [](SortformerConfig& c) { c.chunkLen = 0; }, "chunkLen must be at least 1 (got 0)"},
      {"negative right context", [](SortformerConfig& c) { c.chunkRightContext = -1; },
       "chunkRightContext must be at least 0 (got -1)"},
      {"cache below its silence slots", [](SortformerConfig& c) { c.spkcacheLen = 15; },
       "spkcacheLen must be at least (spkcacheSilFramesPerSpk + 1) * numSpeakers = 16 (got 15)"},
      {"period above fifo + chunk", [](SortformerConfig& c) { c.spkcacheUpdatePeriod = 47; },
       "spkcacheUpdatePeriod must lie between chunkLen (6) and fifoLen + chunkLen (46) (got 47)"},
      {"period below chunk", [](SortformerConfig& c) { c.spkcacheUpdatePeriod = 5; },
       "spkcacheUpdatePeriod must lie between chunkLen (6) and fifoLen + chunkLen (46) (got 5)"},
      {"other hop", [](SortformerConfig& c) { c.melStride = 320; },
       "melStride must be 160 (the hop of the log-mel front end) (got 320)"},
      {"NaN silence threshold",
       [](SortformerConfig& c) { c.silenceThreshold = std::numeric_limits<float>::quiet_NaN(); },
       "silenceThreshold must be finite (got nan)"},
      {"score floor above 1", [](SortformerConfig& c) { c.predScoreThreshold = 1.5f; },
       "predScoreThreshold must lie in (0, 1] (got 1.5)"},
      {"negative boost rate", [](SortformerConfig& c) { c.weakBoostRate = -1.0f; },
       "weakBoostRate must not be negative (got -1)"},
      {"huge boost rate", [](SortformerConfig& c) { c.strongBoostRate = 1e30f; },
       "strongBoostRate times the per-speaker cache budget must fit a 32-bit count (got 1e+30)"},
      // A long cache gives flattened positions beyond maxIndex, which would mark real
      // rows as unfilled slots.
      {"cache too long for the top-K marker", [](SortformerConfig& c) { c.spkcacheLen = 25000; },
       "(spkcacheLen + spkcacheUpdatePeriod + spkcacheSilFramesPerSpk) * numSpeakers must stay below maxIndex (99999) "
       "(got 100136)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SortformerConfig config;
    c.change(config);
    // Only SortformerError is caught, so any other exception type fails the test, and a call that
    // returns normally is reported by ADD_FAILURE.
    try {
      config.validate();
      ADD_FAILURE() << "no error";
    } catch (const SortformerError& error) {
      EXPECT_EQ(error.kind(), SortformerError::Kind::configurationError);
      EXPECT_EQ(std::string(error.what()), std::string("Configuration error: ") + c.message);
    }
  }
}

}  // namespace
}  // namespace VoxLattice
