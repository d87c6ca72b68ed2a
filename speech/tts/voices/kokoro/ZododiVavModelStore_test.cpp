/*
 * Checks the stage and compute-unit tables, then runs the store's load and cleanup cycle against
 * fixture files in a temporary directory. The fixture writes the English folder under
 * kokoro-82m-coreml/ANE, and the load tests assert that every model is read from there with the
 * temp directory as the models root.
 */
#include "speech/tts/voices/kokoro/ZododiVavModelStore.h"

#include <gtest/gtest.h>

#include "speech/tts/voices/kokoro/common/ZododiVavError.h"
#include "testing/KokoroModelBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using Units = platform::ml::MLComputeUnits;

// Presets are compared as whole sets, and then the default set is compared with allAne one stage
// at a time.
TEST(ZododiVavComputeUnits, presetsMapToTheirNamedSets) {
  using Preset = TtsComputeUnitPreset;
  EXPECT_EQ(ZododiVavComputeUnits::fromPreset(Preset::default_), ZododiVavComputeUnits::defaultUnits());
  EXPECT_EQ(ZododiVavComputeUnits::fromPreset(Preset::allAne),
            ZododiVavComputeUnits::uniform(Units::cpuAndNeuralEngine));
  EXPECT_EQ(ZododiVavComputeUnits::fromPreset(Preset::cpuAndGpu), ZododiVavComputeUnits::uniform(Units::cpuAndGPU));
  EXPECT_EQ(ZododiVavComputeUnits::fromPreset(Preset::cpuOnly), ZododiVavComputeUnits::uniform(Units::cpuOnly));
  // The default set differs from allAne in exactly prosody, noise and tail.
  const auto defaults = ZododiVavComputeUnits::defaultUnits();
  const auto ane = ZododiVavComputeUnits::allAne();
  for (const ZododiVavStage stage : kAllZododiVavStages) {
    SCOPED_TRACE(std::string(rawValue(stage)));
    // Where differs is false, both expectations force allAne to equal cpuAndNeuralEngine on those
    // four stages. On prosody, noise and tail, allAne must be anything but all.
    const bool differs =
        stage == ZododiVavStage::prosody || stage == ZododiVavStage::noise || stage == ZododiVavStage::tail;
    EXPECT_EQ(defaults.forStage(stage), differs ? Units::all : Units::cpuAndNeuralEngine);
    EXPECT_EQ(defaults.forStage(stage) != ane.forStage(stage), differs);
  }
}

TEST(ZododiVavStage, namesAndBundles) {
  // Both arrays follow the order of kAllZododiVavStages, so index i pairs a stage with both of its
  // names. The loop also checks the round trip from the raw name back to the stage.
  const char* raw[] = {"albert", "postAlbert", "alignment", "prosody", "noise", "vocoder", "tail"};
  const char* bundles[] = {"KokoroAlbert.mlmodelc",  "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc",
                           "KokoroProsody.mlmodelc", "KokoroNoise.mlmodelc",      "KokoroVocoder.mlmodelc",
                           "KokoroTail.mlmodelc"};
  for (std::size_t i = 0; i < kAllZododiVavStages.size(); ++i) {
    EXPECT_EQ(rawValue(kAllZododiVavStages[i]), raw[i]);
    EXPECT_EQ(bundleName(kAllZododiVavStages[i]), bundles[i]);
    EXPECT_EQ(zododiVavStageFromRawValue(raw[i]), kAllZododiVavStages[i]);
  }
  // Lookup is case-sensitive, so a capital first letter is rejected.
  EXPECT_EQ(zododiVavStageFromRawValue("Albert"), std::nullopt);
}

class ZododiVavModelStoreTest : public ::testing::Test {
 protected:
  // The fixture is written in the constructor, so each TEST_F starts with its own fresh files.
  ZododiVavModelStoreTest() { voxl::testing::writeKokoroEnglishFolder(folder()); }
  fs::path folder() const { return dir_.path() / "kokoro-82m-coreml" / "ANE"; }
  voxl::testing::TempDir dir_;
};

// Each preset gets a new store and a fresh load. Every model must carry its stage's units, allow
// low-precision GPU accumulation and point at its bundle under folder(). The fixture's vocabulary
// has 26 entries.
TEST_F(ZododiVavModelStoreTest, eachStageIsLoadedWithItsPresetUnits) {
  for (const auto preset : kAllTtsComputeUnitPresets) {
    SCOPED_TRACE(std::string(rawValue(preset)));
    const auto units = ZododiVavComputeUnits::fromPreset(preset);
    ZododiVavModelStore store(dir_.path(), units, ZododiVavVariant::english);
    EXPECT_FALSE(store.isLoaded());
    store.loadIfNeeded();
    EXPECT_TRUE(store.isLoaded());
    for (const ZododiVavStage stage : kAllZododiVavStages) {
      const auto& configuration = store.model(stage)->configuration();
      EXPECT_EQ(configuration.computeUnits, units.forStage(stage));
      EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
      EXPECT_EQ(store.model(stage)->modelURL(), folder() / bundleName(stage));
    }
    EXPECT_EQ(store.vocabulary()->map().size(), 26u);
  }
}

TEST_F(ZododiVavModelStoreTest, loadsOnceAndCleanupEmptiesIt) {
  ZododiVavModelStore store(dir_.path(), ZododiVavComputeUnits::cpuOnly(), ZododiVavVariant::english);
  try {
    // Before any load repoDirectory_ is unset, so voicePack throws instead of fetching.
    store.voicePack("af_heart");
    ADD_FAILURE() << "no error";
  } catch (const ZododiVavError& e) {
    EXPECT_STREQ(e.what(), "ZododiVav model 'voice pack (repo not initialized)' not loaded. Call initialize() first.");
  }
  EXPECT_THROW(store.vocabulary(), ZododiVavError);

  store.loadIfNeeded();
  const auto heart = store.voicePack("af_heart");  // loaded with the models
  // Loaded: a second call touches nothing, even with the folder gone.
  fs::remove_all(dir_.path());
  // The second call returns at the models_ check before ensureModels runs, so the deleted folder
  // is never read. The pack is served from the cache as the same pointer.
  EXPECT_NO_THROW(store.loadIfNeeded());
  EXPECT_EQ(store.voicePack("af_heart"), heart);

  // After cleanup, model() names the missing stage by its bundle, loadedModel gives null, and
  // voicePack throws again because repoDirectory_ was reset.
  store.cleanup();
  EXPECT_FALSE(store.isLoaded());
  try {
    store.model(ZododiVavStage::tail);
    ADD_FAILURE() << "no error";
  } catch (const ZododiVavError& e) {
    EXPECT_EQ(e.kind(), ZododiVavError::Kind::modelNotLoaded);
    EXPECT_EQ(e.detail(), "KokoroTail.mlmodelc");
  }
  EXPECT_EQ(store.loadedModel(ZododiVavStage::albert), nullptr);
  EXPECT_THROW(store.voicePack("af_heart"), ZododiVavError);
}

}  // namespace
}  // namespace VoxLattice
