/*
 * Exercises PocketTtsModelStore on language packs written into a temporary folder, with the
 * environment pointed at a local FakeModelHub so every download can be counted. writePack builds
 * models that declare only the inputs and outputs that key discovery reads, plus the constants
 * files and one voice. The tests check the modelNotFound details before loading, that a load
 * happens once and later ignores the disk, and that voices are cached per name. They also cover
 * the int8 and 24-layer variants, and show that a failed load keeps nothing and can be tried
 * again.
 */
#include "speech/tts/pockettts/PocketTtsModelStore.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "speech/tts/pockettts/PocketTTSError.h"
#include "speech/tts/pockettts/PocketTtsConstantsLoader.h"
#include "testing/FakeModelHub.h"
#include "testing/PocketTtsModelBuilder.h"
#include "testing/ScopedEnvironment.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using voxl::testing::FakeModelHub;
using voxl::testing::ShapedFeature;
using voxl::testing::TempDir;

// The testdata folder supplies the tokenizer model whose 60 pieces the first test counts after
// loading.
const fs::path kStoreTestData = voxl::testing::sourceDir() / "speech/tts/pockettts/testdata";

// Creates the parent folders first, so constants and voice files can be written into a pack that
// does not exist yet.
void writeStoreFile(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Two outputs per layer: a cache output with an odd index and a position output. For 2 layers the
// outputs are new_cache_1_k, position_0, new_cache_3_k and position_1, so discovery's cache and
// position key counts equal the layer count.
std::vector<ShapedFeature> layerOutputs(int layers) {
  std::vector<ShapedFeature> out;
  for (int i = 0; i < layers; ++i) {
    out.push_back({"new_cache_" + std::to_string(2 * i + 1) + "_k", {2, 1, 512, 16, 64}});
    out.push_back({"position_" + std::to_string(i), {1}});
  }
  return out;
}

// A pack whose models only declare the outputs discovery looks for.
void writePack(const fs::path& root, int layers, const std::string& flowlmName) {
  // cond_step declares only the layer outputs; the flow step adds transformer_out and eos_logit,
  // which flowLMStepLayerKeys reports as eosLogit.
  voxl::testing::writeShapedModel(root, "cond_step", {{"conditioning", {1, 1, 1024}}}, layerOutputs(layers));
  std::vector<ShapedFeature> flowlm = layerOutputs(layers);
  flowlm.push_back({"transformer_out", {1, 1, 1024}});
  flowlm.push_back({"eos_logit", {1, 1, 1}});
  // flowlmName picks the file name: the tests use "flowlm_step" for fp16 packs and "flowlm_stepv2"
  // for the int8 pack.
  voxl::testing::writeShapedModel(root, flowlmName, {{"sequence", {1, 1, 32}}}, flowlm);
  voxl::testing::writeShapedModel(root, "flow_decoder", {{"latent", {1, 32}}}, {{"velocity", {1, 32}}});
  // The single conv0_prev input and state_1 output pair is what gives mimiDecoderKeys a
  // stateMapping of size 1.
  voxl::testing::writeShapedModel(root, "mimi_decoder", {{"latent", {1, 32}}, {"conv0_prev", {1, 4}}},
                                  {{"audio", {1, 1, 1920}}, {"state_1", {1, 4}}});
  // bos_before_voice.bin is written as well, so the downloader finds nothing to backfill and the
  // hub sees no request.
  const fs::path bin = root / "constants_bin";
  writeStoreFile(bin / "bos_emb.bin", std::string(128, '\0'));
  writeStoreFile(bin / "text_embed_table.bin", std::string(4096, '\0'));
  writeStoreFile(bin / "bos_before_voice.bin", std::string(4096, '\0'));
  fs::create_directories(bin);
  // copy_file fails when the target already exists, so a pack folder must be removed before
  // writePack runs on it again.
  fs::copy_file(kStoreTestData / "tokenizer.model", bin / "tokenizer.model");
  // The voice has as many layers as the pack, so its cache snapshot matches the models.
  writeStoreFile(bin / "alba.safetensors", voxl::testing::voiceSafetensors(layers, 2));
}

class PocketTtsModelStoreTest : public ::testing::Test {
 protected:
  // REGISTRY_URL sends downloads to the fake hub, MODEL_REGISTRY_URL is unset, NO_PROXY keeps
  // local requests off any proxy, and HOME points into the temporary folder. env_ is declared
  // after hub_ and base_, so both exist when this initializer reads them.
  PocketTtsModelStoreTest()
      : env_({{"REGISTRY_URL", hub_.baseUrl()},
              {"MODEL_REGISTRY_URL", std::nullopt},
              {"NO_PROXY", "127.0.0.1,localhost"},
              {"HOME", base_.path().string()}}) {}

  // The folder the store uses when given base_ as its directory:
  // <base>/Models/pocket-tts/v2/<language>.
  fs::path pack(const std::string& language) const { return base_.path() / "Models" / "pocket-tts" / "v2" / language; }

  // Returns the detail of a thrown PocketTTSError after checking that it is modelNotFound. It
  // returns "no error" when nothing throws, so a missing throw fails the caller's comparison; any
  // other exception type escapes and fails the test.
  static std::string notFound(const std::function<void()>& action) {
    try {
      action();
    } catch (const PocketTTSError& error) {
      EXPECT_EQ(error.kind(), PocketTTSError::Kind::modelNotFound);
      return error.detail();
    }
    return "no error";
  }

  FakeModelHub hub_;
  TempDir base_;
  voxl::testing::ScopedEnvironment env_;
};

TEST_F(PocketTtsModelStoreTest, loadsOnceAndHandsOutModelsKeysConstantsAndVoices) {
  writePack(pack("english"), 6, "flowlm_step");
  // The encoder is written beside the packs, so isMimiEncoderAvailable turns true only once
  // loading has recorded the pack folder.
  voxl::testing::writeMimiEncoder(base_.path() / "Models" / "pocket-tts", 1024, false);
  PocketTtsModelStore store(PocketTtsLanguage::english, base_.path(), PocketTtsPrecision::fp16);

  // Every accessor, paired with the exact detail it must throw before loading. voiceData names the
  // repository because the pack folder is not known yet.
  const std::pair<std::function<void()>, std::string> accessors[] = {
      {[&] { store.condStep(); }, "PocketTTS cond_step model not loaded"},
      {[&] { store.flowlmStep(); }, "PocketTTS flowlm_step model not loaded"},
      {[&] { store.flowDecoder(); }, "PocketTTS flow_decoder model not loaded"},
      {[&] { store.mimiDecoder(); }, "PocketTTS mimi_decoder model not loaded"},
      {[&] { store.constants(); }, "PocketTTS constants not loaded"},
      {[&] { store.condStepLayerKeys(); }, "PocketTTS cond_step layer keys not discovered"},
      {[&] { store.flowLMStepLayerKeys(); }, "PocketTTS flowlm_step layer keys not discovered"},
      {[&] { store.mimiDecoderKeys(); }, "PocketTTS mimi_decoder keys not discovered"},
      {[&] { store.repoDir(); }, "PocketTTS repository not loaded"},
      {[&] { store.voiceData("alba"); }, "PocketTTS repository not loaded"},
      {[&] { store.mimiEncoder(); }, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first."},
      {[&] { store.cloneVoice(std::vector<float>(24000)); },
       "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first."},
  };
  for (const auto& [action, text] : accessors) EXPECT_EQ(notFound(action), text);
  EXPECT_FALSE(store.isMimiEncoderAvailable());  // on disk, but the pack folder is not known yet

  store.loadIfNeeded();
  // The pack is complete on disk, so loading asks the hub nothing.
  EXPECT_EQ(hub_.requestCount(), 0);
  EXPECT_EQ(store.repoDir(), pack("english"));
  // Six layers give six cache keys.
  EXPECT_EQ(store.condStepLayerKeys().cacheKeys.size(), 6u);
  EXPECT_EQ(store.flowLMStepLayerKeys().eosLogit, "eos_logit");
  EXPECT_EQ(store.mimiDecoderKeys().stateMapping.size(), 1u);
  EXPECT_EQ(store.constants()->tokenizer.pieces().size(), 60u);
  EXPECT_EQ(store.condStep()->modelURL(), pack("english") / "cond_step.mlmodelc");
  EXPECT_EQ(store.condStep()->configuration().computeUnits, platform::ml::MLComputeUnits::cpuAndGPU);
  // The pointer is kept to compare identity after the second load.
  const auto cond = store.condStep();

  // Loaded once: the pack is no longer looked at.
  fs::remove_all(pack("english") / "cond_step.mlmodelc");
  store.loadIfNeeded();
  // The same shared pointer comes back: the second load returned early, so the removed folder was
  // never read again.
  EXPECT_EQ(store.condStep(), cond);

  // Voices are cached by name; a missing one is fetched once.
  EXPECT_EQ(store.voiceData("alba").cacheSnapshot->layers.size(), 6u);
  // With the file gone, the second alba can only come from the cache.
  fs::remove(pack("english") / "constants_bin" / "alba.safetensors");
  EXPECT_EQ(store.voiceData("alba").cacheSnapshot->layers.size(), 6u);
  // bob exists only on the hub. The first request fetches it and the second is served from the
  // cache, so exactly one request is made.
  hub_.addFile("Orvellan/pocket-tts-coreml", "v2/english/constants_bin/bob.safetensors",
               voxl::testing::voiceSafetensors(6, 1));
  EXPECT_EQ(store.voiceData("bob").cacheSnapshot->cacheSeqLen, 1);
  EXPECT_EQ(store.voiceData("bob").cacheSnapshot->cacheSeqLen, 1);
  EXPECT_EQ(hub_.requestCount(), 1);

  EXPECT_TRUE(store.isMimiEncoderAvailable());
  store.loadMimiEncoderIfNeeded();
  EXPECT_EQ(store.mimiEncoder()->configuration().computeUnits, platform::ml::MLComputeUnits::cpuAndGPU);
  EXPECT_EQ(store.cloneVoice(std::vector<float>(24000, 0.5f)).promptLength, 13);
}

TEST_F(PocketTtsModelStoreTest, int8AndTwentyFourLayerPacks) {
  // The int8 store must open flowlm_stepv2; the German 24-layer pack lives in german_24l and
  // yields 24 position keys.
  writePack(pack("english"), 6, "flowlm_stepv2");
  PocketTtsModelStore int8(PocketTtsLanguage::english, base_.path(), PocketTtsPrecision::int8);
  int8.loadIfNeeded();
  EXPECT_EQ(int8.flowlmStep()->modelURL(), pack("english") / "flowlm_stepv2.mlmodelc");
  EXPECT_EQ(int8.flowLMStepLayerKeys().cacheKeys.size(), 6u);

  writePack(pack("german_24l"), 24, "flowlm_step");
  PocketTtsModelStore german(PocketTtsLanguage::german24L, base_.path(), PocketTtsPrecision::fp16);
  german.loadIfNeeded();
  EXPECT_EQ(german.flowLMStepLayerKeys().positionKeys.size(), 24u);
}

TEST_F(PocketTtsModelStoreTest, aFailedLoadKeepsNothingAndIsTriedAgain) {
  // french24L expects 24 cache outputs, so a 6-layer pack makes discovery on cond_step throw.
  writePack(pack("french_24l"), 6, "flowlm_step");  // 6 layers where 24 are expected
  PocketTtsModelStore store(PocketTtsLanguage::french24L, base_.path(), PocketTtsPrecision::fp16);
  try {
    store.loadIfNeeded();
    ADD_FAILURE() << "loaded";
  } catch (const PocketTtsLayerKeys::DiscoveryError& error) {
    EXPECT_STREQ(error.what(), "PocketTTS layer-key discovery on cond_step: expected 24 cache outputs, found 6");
  }
  // The models are gone after the failure, but repoDir still answers, because the pack folder is
  // recorded before the models load.
  EXPECT_EQ(notFound([&] { store.condStep(); }), "PocketTTS cond_step model not loaded");
  EXPECT_EQ(store.repoDir(), pack("french_24l"));

  // The folder is removed first because writePack's tokenizer copy fails on an existing file.
  fs::remove_all(pack("french_24l"));
  writePack(pack("french_24l"), 24, "flowlm_step");
  // Discovery now passes but the constants fail; the keys this call discovered are dropped too,
  // since loading is all or nothing.
  fs::remove(pack("french_24l") / "constants_bin" / "bos_emb.bin");
  EXPECT_THROW(store.loadIfNeeded(), PocketTtsConstantsLoader::LoadError);
  EXPECT_EQ(notFound([&] { store.condStepLayerKeys(); }), "PocketTTS cond_step layer keys not discovered");

  // Restoring the file lets the third attempt succeed without a download, because the pack still
  // counts as complete on disk.
  writeStoreFile(pack("french_24l") / "constants_bin" / "bos_emb.bin", std::string(128, '\0'));
  store.loadIfNeeded();
  EXPECT_EQ(store.condStepLayerKeys().cacheKeys.size(), 24u);
}

}  // namespace
}  // namespace VoxLattice
