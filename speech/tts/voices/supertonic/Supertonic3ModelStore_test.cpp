/*
 * Tests Supertonic3ModelStore on a repository written straight into a temporary cache, so no
 * download takes place. One test covers loading, reusing, unloading and reloading, and the compute
 * units reaching the models. The other covers a configuration that fails to decode and a model
 * file that cannot be loaded.
 */
#include "speech/tts/voices/supertonic/Supertonic3ModelStore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "speech/tts/voices/supertonic/Supertonic3Error.h"
#include "testing/ErrorText.h"
#include "testing/OutputCapture.h"
#include "testing/Supertonic3ModelBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using platform::ml::MLComputeUnits;

Supertonic3Error::Kind storeKindOf(const std::function<void()>& call) {
  return voxl::testing::thrownKind<Supertonic3Error>(call);
}

TEST(Supertonic3ModelStore, loadsACompleteCacheAndReloadsAfterUnload) {
  voxl::testing::TempDir cache;
  voxl::testing::writeSupertonic3Repository(
      cache.path() / "supertonic-3",
      {.ttsJson = R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4,)"
                  R"( "latent_dim": 32}})"});
  Supertonic3ModelStore store(cache.path(), MLComputeUnits::cpuOnly);
  // Before any load the store reports the default configuration and refuses to give out paths or
  // models.
  EXPECT_EQ(store.config(), Supertonic3Config::defaults());
  EXPECT_EQ(storeKindOf([&] { store.unicodeIndexerURL(); }), Supertonic3Error::Kind::notInitialized);
  EXPECT_EQ(storeKindOf([&] { store.vocoder(); }), Supertonic3Error::Kind::notInitialized);

  store.loadIfNeeded();
  EXPECT_EQ(store.config().ae.sampleRate, 24000);
  EXPECT_EQ(store.config().ttl.latentDim, 32);
  EXPECT_EQ(store.unicodeIndexerURL(), cache.path() / "supertonic-3" / "unicode_indexer.json");
  // The compute units given to the constructor reach each loaded model through its configuration.
  EXPECT_EQ(store.vocoder()->configuration().computeUnits, MLComputeUnits::cpuOnly);
  const auto encoder = store.textEncoder();
  store.loadIfNeeded();  // already loaded
  // A second loadIfNeeded() keeps the same model object.
  EXPECT_EQ(store.textEncoder(), encoder);

  store.unload();
  EXPECT_EQ(storeKindOf([&] { store.textEncoder(); }), Supertonic3Error::Kind::notInitialized);
  // The repository path survives unload(), while the models do not.
  EXPECT_EQ(store.repoDir(), cache.path() / "supertonic-3");
  store.loadIfNeeded();
  // Reloading creates new model objects, so the old pointer no longer compares equal.
  EXPECT_NE(store.textEncoder(), encoder);
}

TEST(Supertonic3ModelStore, keepsDefaultsForABadConfigurationAndNamesABrokenModel) {
  voxl::testing::TempDir cache;
  const auto repo = voxl::testing::writeSupertonic3Repository(cache.path() / "supertonic-3",
                                                              {.ttsJson = R"({"ae": {"sample_rate": 44100}})"});
  // Overwrites the vocoder's graph, so only the last of the four loads fails.
  std::ofstream(repo / "Vocoder.mlmodelc" / "model.onnx") << "not a graph";
  Supertonic3ModelStore store(cache.path(), MLComputeUnits::cpuOnly);
  {
    // The decode warning goes to standard error, so that is captured to check its text.
    voxl::testing::OutputCapture capture(STDERR_FILENO);
    try {
      store.loadIfNeeded();
      ADD_FAILURE() << "loaded";
    } catch (const Supertonic3Error& error) {
      EXPECT_EQ(error.kind(), Supertonic3Error::Kind::corruptedModel);
      EXPECT_EQ(std::string(error.what()).rfind("Supertonic3 model appears corrupted: Vocoder.mlmodelc (", 0), 0u)
          << error.what();
    }
    EXPECT_NE(capture.text().find("Failed to decode tts.json ("), std::string::npos) << capture.text();
    EXPECT_NE(capture.text().find("); using compile-time defaults"), std::string::npos);
  }
  EXPECT_EQ(store.config(), Supertonic3Config::defaults());
  // The models before the broken one stay loaded.
  EXPECT_NE(store.textEncoder(), nullptr);
  EXPECT_NE(store.vectorEstimator(), nullptr);
}

}  // namespace
}  // namespace VoxLattice
