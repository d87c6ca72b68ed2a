/*
 * Checks that variant parsing and family parsing accept only the exact identifiers. Then walks the
 * catalogue in allCases order, comparing every accessor with an expected row and building each
 * variant's engine to check its concrete class, settings and configuration. A final check confirms
 * that omitting the configuration gives the engine a default-constructed one.
 */
#include "speech/asr-streaming/StreamingModelVariant.h"

#include <gtest/gtest.h>

#include "speech/asr-streaming/StreamingEouAsrManager.h"
#include "speech/asr-streaming/StreamingNemotronAsrManager.h"

namespace VoxLattice {
namespace {

TEST(StreamingModelVariant, parsesExactIdentifiersOnly) {
  struct Case {
    const char* text;
    std::optional<StreamingModelVariant> variant;
  };
  // Changes of case, of separator and trailing whitespace must all fail, as must the empty string,
  // which shows that parsing does no normalisation.
  const Case cases[] = {
      {"nemotron-560ms", StreamingModelVariant::nemotron560ms},
      {"parakeet-eou-160ms", StreamingModelVariant::parakeetEou160ms},
      {"Nemotron-560ms", std::nullopt},
      {"nemotron_560ms", std::nullopt},
      {"parakeet_eou_160ms", std::nullopt},
      {"", std::nullopt},
      {"nemotron-560ms ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StreamingModelVariant::fromRawValue(c.text), c.variant);
  }
  EXPECT_EQ(StreamingModelVariant::engineFamilyFromRawValue("parakeet-eou"),
            StreamingModelVariant::EngineFamily::parakeetEou);
  EXPECT_EQ(StreamingModelVariant::engineFamilyFromRawValue("nemotron"), StreamingModelVariant::EngineFamily::nemotron);
  EXPECT_EQ(StreamingModelVariant::engineFamilyFromRawValue("Nemotron"), std::nullopt);
}

TEST(StreamingModelVariant, catalogueBuildsTheRightEngine) {
  using Family = StreamingModelVariant::EngineFamily;
  struct Case {
    const char* raw;
    const char* displayName;
    Repo repo;
    Family family;
    std::optional<StreamingChunkSize> eou;
    std::optional<NemotronChunkSize> nemotron;
    const char* engineName;  // the engine's own name before loading
  };
  // Rows are matched to allCases by index, so they must stay in catalogue order. Both Nemotron
  // rows expect 1120 ms as the engine name: the engine's displayName reads its config, which no
  // metadata has replaced before loading, whatever chunk size was requested.
  const Case cases[] = {
      {"parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Repo::parakeetEou160, Family::parakeetEou,
       StreamingChunkSize::ms160, std::nullopt, "Parakeet EOU 120M (160ms)"},
      // The catalogue names the 320 ms model by its shift, the engine by its chunk length.
      {"parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Repo::parakeetEou320, Family::parakeetEou,
       StreamingChunkSize::ms320, std::nullopt, "Parakeet EOU 120M (630ms)"},
      {"parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Repo::parakeetEou1280, Family::parakeetEou,
       StreamingChunkSize::ms1280, std::nullopt, "Parakeet EOU 120M (1280ms)"},
      {"nemotron-560ms", "Nemotron 0.6B (560ms)", Repo::nemotronStreaming560, Family::nemotron, std::nullopt,
       NemotronChunkSize::ms560, "Nemotron 0.6B (1120ms)"},
      {"nemotron-1120ms", "Nemotron 0.6B (1120ms)", Repo::nemotronStreaming1120, Family::nemotron, std::nullopt,
       NemotronChunkSize::ms1120, "Nemotron 0.6B (1120ms)"},
  };
  // Protects the indexed loop below, so that a new variant without a row fails here instead of
  // reading past the end of cases.
  ASSERT_EQ(StreamingModelVariant::allCases().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.raw);
    const StreamingModelVariant variant = StreamingModelVariant::allCases()[i];
    EXPECT_EQ(variant.rawValue(), c.raw);
    EXPECT_EQ(variant.displayName(), c.displayName);
    EXPECT_EQ(variant.repo(), c.repo);
    EXPECT_EQ(variant.engineFamily(), c.family);
    EXPECT_EQ(variant.eouChunkSize(), c.eou);
    EXPECT_EQ(variant.nemotronChunkSize(), c.nemotron);

    platform::ml::MLModelConfiguration configuration;
    // A non-default compute unit makes this configuration differ from the default one, so the
    // equality checks below prove the argument reached the engine rather than being replaced.
    configuration.computeUnits = platform::ml::MLComputeUnits::cpuOnly;
    const auto engine = variant.createManager(configuration);
    EXPECT_EQ(engine->displayName(), c.engineName);
    if (c.family == Family::parakeetEou) {
      // dynamic_cast yields null if the factory built the other engine class, and the ASSERT turns
      // that into a failure for this case.
      const auto* eou = dynamic_cast<const StreamingEouAsrManager*>(engine.get());
      ASSERT_NE(eou, nullptr);
      EXPECT_EQ(eou->chunkSize(), *c.eou);
      EXPECT_EQ(eou->eouDebounceMs(), 1280);
      EXPECT_FALSE(eou->debugFeatures());
      EXPECT_EQ(eou->configuration(), configuration);
    } else {
      const auto* nemotron = dynamic_cast<const StreamingNemotronAsrManager*>(engine.get());
      ASSERT_NE(nemotron, nullptr);
      EXPECT_EQ(nemotron->requestedChunkSize(), c.nemotron);
      EXPECT_EQ(nemotron->mlConfiguration(), configuration);
    }
  }
  // Without a configuration the default one is used.
  const auto engine = StreamingModelVariant(StreamingModelVariant::nemotron560ms).createManager();
  // The reference form of dynamic_cast throws std::bad_cast if the engine is not a Nemotron one,
  // which fails the test.
  EXPECT_EQ(dynamic_cast<const StreamingNemotronAsrManager&>(*engine).mlConfiguration(),
            platform::ml::MLModelConfiguration{});
}

}  // namespace
}  // namespace VoxLattice
