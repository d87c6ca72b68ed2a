/*
 * Tests MagpieModelStore against repositories that MagpieRepoBuilder writes into a temporary
 * directory. The environment points the downloader at a fake hub, and every file is already on
 * disk. Stderr is captured so the tests can check log lines. The tests cover a single load and an
 * unload, the codec fallback order with its compute units and warnings, and a load without
 * prefill. They also check that a failed load keeps nothing.
 */
#include "speech/tts/magpie/MagpieModelStore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "speech/tts/magpie/MagpieError.h"
#include "testing/FakeModelHub.h"
#include "testing/MagpieRepoBuilder.h"
#include "testing/OutputCapture.h"
#include "testing/ScopedEnvironment.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;

// Returns the kind of the MagpieError that `call` throws. If nothing is thrown, it records a test
// failure and returns unsupportedLanguage, a kind no test here expects, so the caller's comparison
// fails too.
MagpieError::Kind storeFailure(const std::function<void()>& call, std::string* message = nullptr) {
  try {
    call();
  } catch (const MagpieError& error) {
    if (message) *message = error.what();
    return error.kind();
  }
  ADD_FAILURE() << "no MagpieError";
  return MagpieError::Kind::unsupportedLanguage;
}

// Counts overlapping matches, because the search restarts one past each hit. For example, "aa"
// occurs twice in "aaa".
int occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class MagpieModelStoreTest : public ::testing::Test {
 protected:
  fs::path repo(const voxl::testing::MagpieRepoSpec& layout) {
    return voxl::testing::writeMagpieRepo(root_.path() / "magpie-tts", layout);
  }

  voxl::testing::FakeModelHub hub_;  // answers nothing: every file is on disk
  voxl::testing::TempDir root_;
  // For the fixture's lifetime, sets REGISTRY_URL to the fake hub and clears MODEL_REGISTRY_URL
  // and HF_TOKEN. requestCount() can then show that no download was attempted.
  voxl::testing::ScopedEnvironment env_{{{"REGISTRY_URL", hub_.baseUrl()},
                                         {"MODEL_REGISTRY_URL", std::nullopt},
                                         {"NO_PROXY", "127.0.0.1,localhost"},
                                         {"HF_TOKEN", std::nullopt}}};
};

// With fp32 requested and the default layout, v3 loads first try, so no "Requested" warning is
// logged. The `all` compute units reach the text encoder unchanged but become cpuAndNeuralEngine
// for the decoder step.
TEST_F(MagpieModelStoreTest, loadsOnceWithTheComputeUnitsOfEachModelAndUnloadsEverything) {
  repo({});
  MagpieModelStore store(root_.path(), MLComputeUnits::all, {MagpieLanguage::english}, MagpieNanocodecPrecision::fp32);
  EXPECT_EQ(storeFailure([&] { store.textEncoder(); }), MagpieError::Kind::notInitialized);
  EXPECT_EQ(storeFailure([&] { store.repoDir(); }), MagpieError::Kind::notInitialized);
  {
    voxl::testing::OutputCapture capture(STDERR_FILENO);
    store.loadIfNeeded();
    EXPECT_EQ(capture.text().find("Requested"), std::string::npos);
  }
  EXPECT_EQ(store.repoDir(), root_.path() / "magpie-tts");
  EXPECT_EQ(store.textEncoder()->configuration().computeUnits, MLComputeUnits::all);
  EXPECT_EQ(store.decoderStep()->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(store.nanocodecDecoder()->modelURL().filename(), "nanocodec_decoder_v3.mlmodelc");
  EXPECT_EQ(store.nanocodecDecoder()->configuration().computeUnits, MLComputeUnits::cpuOnly);
  EXPECT_TRUE(store.hasDecoderPrefill());
  EXPECT_EQ(store.constants()->config.dModel, 16);
  EXPECT_EQ(store.localTransformer()->numCodebooks, 8);

  const auto encoder = store.textEncoder();
  // With the constants gone, a second load that read anything would throw. It returns the same
  // encoder pointer instead, showing it returned early.
  fs::remove_all(root_.path() / "magpie-tts" / "constants");  // a second call reads nothing
  store.loadIfNeeded();
  EXPECT_EQ(store.textEncoder(), encoder);
  EXPECT_EQ(hub_.requestCount(), 0);

  // After unload every accessor throws notInitialized, but repoDir is kept and the encoder held
  // from before still works.
  store.unload();
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { store.textEncoder(); }, [&] { store.decoderStep(); }, [&] { store.nanocodecDecoder(); },
           [&] { store.decoderPrefill(); }, [&] { store.constants(); }, [&] { store.localTransformer(); }}) {
    EXPECT_EQ(storeFailure(call), MagpieError::Kind::notInitialized);
  }
  EXPECT_FALSE(store.hasDecoderPrefill());
  EXPECT_EQ(store.repoDir(), root_.path() / "magpie-tts");
  EXPECT_EQ(encoder->modelURL().filename(), "text_encoder.mlmodelc");  // a holder keeps its model
}

// An empty v3 folder is created in every case, so v3 exists but fails to load when it is not
// listed. Trace for the fp32 case with only the legacy codec: v3 fails ("Failed to load
// optional"), v4 and v2 are each warned about and missing, and the legacy codec loads on the CPU.
// That gives three warnings. With no codecs at all, the legacy codec is missing too, and the load
// throws.
TEST_F(MagpieModelStoreTest, picksTheCodecByPrecisionThenFallsBackInOrder) {
  struct Case {
    MagpieNanocodecPrecision requested;
    MLComputeUnits units;
    std::vector<std::string> codecs;  // an empty v3 folder stands in when v3 is not listed
    std::string loaded;               // empty: no codec at all
    MLComputeUnits loadedUnits;
    std::vector<std::string> warnings;
  } cases[] = {
      {MagpieNanocodecPrecision::fp16,
       MLComputeUnits::all,
       {"nanocodec_decoder_v4.mlmodelc"},
       "nanocodec_decoder_v4.mlmodelc",
       MLComputeUnits::cpuOnly,
       {"Requested fp16 nanocodec absent; trying fp32Pal (nanocodec_decoder_v4.mlmodelc)"}},
      {MagpieNanocodecPrecision::fp16,
       MLComputeUnits::all,
       {"nanocodec_decoder_v2.mlmodelc", "nanocodec_decoder_v3.mlmodelc"},
       "nanocodec_decoder_v2.mlmodelc",
       MLComputeUnits::cpuAndNeuralEngine,
       {}},
      {MagpieNanocodecPrecision::fp16,
       MLComputeUnits::cpuOnly,
       {"nanocodec_decoder_v2.mlmodelc", "nanocodec_decoder_v3.mlmodelc"},
       "nanocodec_decoder_v2.mlmodelc",
       MLComputeUnits::cpuOnly,
       {}},
      {MagpieNanocodecPrecision::fp32Pal,
       MLComputeUnits::all,
       {"nanocodec_decoder_v2.mlmodelc", "nanocodec_decoder_v3.mlmodelc"},
       "nanocodec_decoder_v3.mlmodelc",
       MLComputeUnits::cpuOnly,
       {"Requested fp32Pal nanocodec absent; trying fp32 (nanocodec_decoder_v3.mlmodelc)"}},
      {MagpieNanocodecPrecision::fp32,
       MLComputeUnits::all,
       {"nanocodec_decoder.mlmodelc"},
       "nanocodec_decoder.mlmodelc",
       MLComputeUnits::cpuOnly,
       {"Requested fp32 nanocodec absent; trying fp32Pal (nanocodec_decoder_v4.mlmodelc)",
        "Requested fp32 nanocodec absent; trying fp16 (nanocodec_decoder_v2.mlmodelc)",
        "Failed to load optional nanocodec_decoder_v3.mlmodelc"}},
      {MagpieNanocodecPrecision::fp32, MLComputeUnits::all, {}, "", MLComputeUnits::cpuOnly, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loaded + " for " + std::string(rawValue(c.requested)));
    fs::remove_all(root_.path() / "magpie-tts");
    const fs::path folder = repo({.codecFiles = c.codecs});
    // When v3 is listed its folder already exists and this does nothing.
    fs::create_directories(folder / "nanocodec_decoder_v3.mlmodelc");
    MagpieModelStore store(root_.path(), c.units, {MagpieLanguage::english}, c.requested);
    voxl::testing::OutputCapture capture(STDERR_FILENO);
    if (c.loaded.empty()) {
      std::string message;
      EXPECT_EQ(storeFailure([&] { store.loadIfNeeded(); }, &message), MagpieError::Kind::modelFileNotFound);
      EXPECT_EQ(message, "Magpie model file not found: nanocodec_decoder.mlmodelc");
      continue;
    }
    store.loadIfNeeded();
    EXPECT_EQ(store.nanocodecDecoder()->modelURL().filename(), c.loaded);
    EXPECT_EQ(store.nanocodecDecoder()->configuration().computeUnits, c.loadedUnits);
    const std::string log = capture.text();
    // The [WARN] count must match the listed warnings exactly, so any extra warning fails the
    // case.
    EXPECT_EQ(occurrences(log, "[WARN]"), static_cast<int>(c.warnings.size())) << log;
    for (const std::string& warning : c.warnings) EXPECT_EQ(occurrences(log, warning), 1) << log;
  }
}

// Without speaker_2.npy the constants loader throws after every model has loaded. The store then
// still has nothing loaded, yet repoDir is known.
TEST_F(MagpieModelStoreTest, runsWithoutPrefillAndKeepsNothingOfAFailedLoad) {
  const fs::path folder = repo({.prefill = false});
  fs::rename(folder / "constants" / "speaker_2.npy", root_.path() / "speaker_2.npy");
  MagpieModelStore store(root_.path(), MLComputeUnits::cpuOnly, {}, MagpieNanocodecPrecision::fp32);
  {
    voxl::testing::OutputCapture capture(STDERR_FILENO);
    EXPECT_EQ(storeFailure([&] { store.loadIfNeeded(); }), MagpieError::Kind::modelFileNotFound);
    EXPECT_NE(capture.text().find("decoder_prefill unavailable; falling back to step-by-step prefill"),
              std::string::npos);
  }
  EXPECT_EQ(storeFailure([&] { store.textEncoder(); }), MagpieError::Kind::notInitialized);
  EXPECT_EQ(store.repoDir(), folder);

  // With the file restored, the same store loads afresh, because nothing from the failed attempt
  // was kept. decoderPrefill throws notInitialized although the load succeeded. cpuOnly keeps the
  // decoder step on the CPU.
  fs::rename(root_.path() / "speaker_2.npy", folder / "constants" / "speaker_2.npy");
  store.loadIfNeeded();
  EXPECT_FALSE(store.hasDecoderPrefill());
  EXPECT_EQ(storeFailure([&] { store.decoderPrefill(); }), MagpieError::Kind::notInitialized);
  EXPECT_EQ(store.decoderStep()->configuration().computeUnits, MLComputeUnits::cpuOnly);

  // A compiled model without our graph is refused as corrupted.
  fs::remove(folder / "text_encoder.mlmodelc" / "model.onnx");
  // A new store is needed because `store` is already loaded and would return without reading the
  // damaged model.
  MagpieModelStore other(root_.path(), MLComputeUnits::cpuOnly, {}, MagpieNanocodecPrecision::fp32);
  std::string message;
  EXPECT_EQ(storeFailure([&] { other.loadIfNeeded(); }, &message), MagpieError::Kind::corruptedModel);
  // rfind at position 0 returns 0 only when the message starts with this prefix.
  EXPECT_EQ(message.rfind("Magpie model appears corrupted: text_encoder.mlmodelc (", 0), 0u) << message;
}

}  // namespace
}  // namespace VoxLattice
