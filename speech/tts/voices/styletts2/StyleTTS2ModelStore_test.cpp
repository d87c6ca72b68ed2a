/*
 * Tests StyleTTS2ModelStore and the resource downloader against a fake hub with HOME redirected.
 * It covers the compute units of each bundle, on-demand bucket fetching and reuse, and the error
 * kinds and messages for missing, corrupt and unavailable files. It also checks which folders the
 * lexicon and grapheme-to-phoneme assets land in. Hub request counts distinguish cache hits from
 * fetches.
 */
#include "speech/tts/voices/styletts2/StyleTTS2ModelStore.h"

#include <gtest/gtest.h>

#include <fstream>

#include "speech/tts/voices/styletts2/StyleTTS2Error.h"
#include "speech/tts/voices/styletts2/StyleTTS2ResourceDownloader.h"
#include "testing/FakeHubEnvironment.h"
#include "testing/FakeModelHub.h"
#include "testing/ScopedEnvironment.h"
#include "testing/StyleTTS2ModelBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;

// Hub path prefix under which bundle downloads are counted. bundleRequests appends a bundle name
// to count one bundle's requests.
constexpr const char* kBundles = "/Orvellan/StyleTTS-2-coreml/resolve/main/iteration_3/compiled/";

// Runs the call, checks the StyleTTS2Error kind and returns its message. It records a test failure
// when nothing is thrown, and other exception types propagate.
std::string errorText(const std::function<void()>& call, StyleTTS2Error::Kind kind) {
  try {
    call();
  } catch (const StyleTTS2Error& error) {
    EXPECT_EQ(error.kind(), kind) << error.what();
    return error.what();
  }
  ADD_FAILURE() << "no StyleTTS2Error";
  return {};
}

class StyleTTS2ModelStoreTest : public ::testing::Test {
 protected:
  // The repository is built in scratch_ and served by the hub. Stores write to cache_, apart from
  // HOME.
  StyleTTS2ModelStoreTest() { voxl::testing::addStyleTTS2Repository(hub_, scratch_.path(), {}); }

  int bundleRequests(const std::string& bundle = "") const { return hub_.requestCount(kBundles + bundle); }

  voxl::testing::FakeModelHub hub_;
  voxl::testing::TempDir home_;
  voxl::testing::TempDir scratch_;
  voxl::testing::TempDir cache_;
  voxl::testing::FakeHubEnvironment env_{hub_, {{"HOME", home_.path().string()}}};
};

TEST_F(StyleTTS2ModelStoreTest, loadsTheDefaultBundlesOnceWithTheirComputeUnits) {
  // A cpuAndGPU choice still yields per-bundle units. Before loading, both default accessors and
  // bucket models throw notInitialized.
  StyleTTS2ModelStore store(cache_.path(), MLComputeUnits::cpuAndGPU);
  EXPECT_EQ(errorText([&] { store.textEncoder(); }, StyleTTS2Error::Kind::notInitialized),
            "StyleTTS2 manager has not been initialized. Call initialize() first.");
  errorText([&] { store.bertModel(100); }, StyleTTS2Error::Kind::notInitialized);
  store.loadIfNeeded();
  const fs::path folder = cache_.path() / "styletts2";
  EXPECT_EQ(store.repoDir(), folder);
  EXPECT_TRUE(fs::exists(folder / "decoder_upsample_fp16.mlmodelc" / "model.onnx"));
  // Loading fetches only the default bundles, never the buckets.
  EXPECT_FALSE(fs::exists(folder / "bert_fp16_t64.mlmodelc" / "model.onnx"));  // buckets only on demand

  struct Case {
    StyleTTS2ModelStore::Model model;
    MLComputeUnits units;
  };
  const Case cases[] = {{store.textEncoder(), MLComputeUnits::cpuOnly},
                        {store.bert(), MLComputeUnits::all},
                        {store.refEncoder(), MLComputeUnits::cpuAndGPU},
                        {store.fusedDiffusionSampler(), MLComputeUnits::all},
                        {store.durationPredictor(), MLComputeUnits::cpuOnly},
                        {store.fusedF0nHarSource(), MLComputeUnits::cpuOnly},
                        {store.decoderPre(), MLComputeUnits::cpuAndNeuralEngine},
                        {store.decoderUpsample(), MLComputeUnits::cpuOnly},
                        {store.samplerModel(64), MLComputeUnits::all}};
  for (const Case& c : cases) EXPECT_EQ(c.model->configuration().computeUnits, c.units);
  // unitsFor needs no loading, and a cpuOnly store maps even BERT, ref-encoder and decoder-pre
  // bundles to CPU.
  StyleTTS2ModelStore cpu(cache_.path(), MLComputeUnits::cpuOnly);
  for (const std::string bundle :
       {"bert_fp16_t64.mlmodelc", "ref_encoder_fp16.mlmodelc", "decoder_pre_fp16.mlmodelc"}) {
    EXPECT_EQ(cpu.unitsFor(bundle), MLComputeUnits::cpuOnly);
  }

  // A warm cache costs no network, also after unload.
  hub_.clearRequests();
  cpu.loadIfNeeded();
  store.unload();
  errorText([&] { store.decoderPre(); }, StyleTTS2Error::Kind::notInitialized);
  store.loadIfNeeded();
  EXPECT_EQ(hub_.requestCount(), 0);
}

TEST_F(StyleTTS2ModelStoreTest, bucketsAreChosenByTokenCountAndFetchedOnce) {
  StyleTTS2ModelStore store(cache_.path(), MLComputeUnits::cpuOnly);
  store.loadIfNeeded();
  hub_.clearRequests();
  // Up to 57 tokens the default model itself comes back, with no network.
  EXPECT_EQ(store.bertModel(57), store.bert());
  EXPECT_EQ(store.samplerModel(1), store.fusedDiffusionSampler());
  EXPECT_EQ(hub_.requestCount(), 0);

  struct Case {
    int tokens;
    int bucket;
  };
  // Boundaries: 64 stays in bucket 64, 65 moves up, and 256 is the largest that fits.
  const Case cases[] = {{1, 64}, {58, 64}, {64, 64}, {65, 128}, {100, 128}, {256, 256}};
  for (const Case& c : cases) EXPECT_EQ(StyleTTS2ModelStore::resolveBucket(c.tokens), c.bucket) << c.tokens;
  EXPECT_EQ(errorText([] { StyleTTS2ModelStore::resolveBucket(257); }, StyleTTS2Error::Kind::noBucketAvailable),
            "No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256).");
  errorText([&] { store.bertModel(257); }, StyleTTS2Error::Kind::noBucketAvailable);

  // 100 tokens fetch the two bundles of bucket 128, once.
  const auto bert = store.bertModel(100);
  const auto sampler = store.samplerModel(100);
  EXPECT_EQ(bert->modelDescription().inputDescriptionsByName().at("tokens").multiArrayConstraint->shape,
            (std::vector<std::int64_t>{1, 128}));
  EXPECT_GT(bundleRequests("bert_fp16_t128.mlmodelc/"), 0);
  EXPECT_GT(bundleRequests("fused_diffusion_sampler_fp16_t128.mlmodelc/"), 0);
  EXPECT_EQ(bundleRequests("bert_fp16_t64"), 0);
  EXPECT_EQ(bundleRequests("bert_fp16_t256"), 0);
  const int requests = hub_.requestCount();
  // 65 and 128 map to the same bucket and return the cached models without requests.
  EXPECT_EQ(store.bertModel(65), bert);
  EXPECT_EQ(store.samplerModel(128), sampler);
  EXPECT_EQ(hub_.requestCount(), requests);
  EXPECT_TRUE(fs::exists(cache_.path() / "styletts2" / "bert_fp16_t128.mlmodelc" / "coremldata.bin"));
  // No half-fetched bundle is left: the staging area holds at most lock files.
  for (const auto& entry : fs::recursive_directory_iterator(cache_.path() / "styletts2" / ".fetching")) {
    EXPECT_FALSE(entry.is_directory()) << entry.path();
  }
}

TEST_F(StyleTTS2ModelStoreTest, onlyTheMissingBundleOfABucketIsFetched) {
  const fs::path folder = cache_.path() / "styletts2";
  // All bundles but the 256 sampler are already on disk. 200 tokens need bucket 256, so only the
  // sampler is fetched.
  voxl::testing::writeStyleTTS2Bundles(folder, {.omit = {"fused_diffusion_sampler_fp16_t256.mlmodelc"}});
  StyleTTS2ModelStore store(cache_.path(), MLComputeUnits::cpuOnly);
  store.loadIfNeeded();
  store.bertModel(200);
  store.samplerModel(200);
  EXPECT_EQ(bundleRequests("bert_fp16_t256"), 0);
  EXPECT_GT(bundleRequests("fused_diffusion_sampler_fp16_t256.mlmodelc/"), 0);
}

TEST_F(StyleTTS2ModelStoreTest, failuresNameTheirCause) {
  // A bucket the hub lacks.
  hub_.removeFile(voxl::testing::kStyleTTS2Repository, "iteration_3/compiled/bert_fp16_t256.mlmodelc/model.onnx");
  hub_.removeFile(voxl::testing::kStyleTTS2Repository, "iteration_3/compiled/bert_fp16_t256.mlmodelc/coremldata.bin");
  StyleTTS2ModelStore store(cache_.path(), MLComputeUnits::cpuOnly);
  store.loadIfNeeded();
  EXPECT_TRUE(errorText([&] { store.bertModel(200); }, StyleTTS2Error::Kind::downloadFailed)
                  .starts_with("StyleTTS2 download failed: bucket T=256 bundle bert_fp16_t256.mlmodelc \u2014 "));
  // 100 is not a bucket size, so ensureBucket rejects it.
  errorText([] { StyleTTS2ResourceDownloader::ensureBucket(100, "/nonexistent"); },
            StyleTTS2Error::Kind::noBucketAvailable);

  // A bundle on disk that does not load.
  voxl::testing::TempDir broken;
  // Bundles are written without buckets, and the ref encoder is overwritten with bytes that cannot
  // load.
  voxl::testing::writeStyleTTS2Bundles(broken.path() / "styletts2", {.buckets = false});
  std::ofstream(broken.path() / "styletts2" / "ref_encoder_fp16.mlmodelc" / "model.onnx") << "garbage";
  StyleTTS2ModelStore bad(broken.path(), MLComputeUnits::cpuOnly);
  EXPECT_TRUE(errorText([&] { bad.loadIfNeeded(); }, StyleTTS2Error::Kind::corruptedModel)
                  .starts_with("StyleTTS2 model appears corrupted: ref_encoder_fp16.mlmodelc ("));
  // BERT loads before the ref encoder, so it stays available after the failure while the ref
  // encoder does not.
  EXPECT_NO_THROW(bad.bert());  // loaded before the failure
  errorText([&] { bad.refEncoder(); }, StyleTTS2Error::Kind::notInitialized);

  // A repository the hub cannot serve.
  for (const std::string file : {"model.onnx", "coremldata.bin"}) {
    hub_.removeFile(voxl::testing::kStyleTTS2Repository, "iteration_3/compiled/decoder_pre_fp16.mlmodelc/" + file);
  }
  voxl::testing::TempDir empty;
  StyleTTS2ModelStore missing(empty.path(), MLComputeUnits::cpuOnly);
  EXPECT_TRUE(errorText([&] { missing.loadIfNeeded(); }, StyleTTS2Error::Kind::downloadFailed)
                  .starts_with("StyleTTS2 download failed: "));
}

TEST_F(StyleTTS2ModelStoreTest, lexiconAndG2PFilesGoToTheirFolders) {
  // The lexicon always goes to the kokoro folder under HOME, and a second call finds it without
  // requests.
  const fs::path kokoro = home_.path() / ".cache/voxlattice/Models/kokoro";
  EXPECT_EQ(StyleTTS2ResourceDownloader::ensureLexiconCache(), kokoro);
  EXPECT_TRUE(fs::exists(kokoro / "us_lexicon_cache.json"));
  hub_.clearRequests();
  EXPECT_EQ(StyleTTS2ResourceDownloader::ensureLexiconCache(), kokoro);
  EXPECT_EQ(hub_.requestCount(), 0);

  // G2P assets go to kokoro under the given root and are fetched only once.
  StyleTTS2ResourceDownloader::ensureG2PAssets(cache_.path());
  EXPECT_TRUE(fs::exists(cache_.path() / "kokoro" / "g2p_vocab.json"));
  EXPECT_TRUE(fs::exists(cache_.path() / "kokoro" / "G2PDecoder.mlmodelc" / "model.onnx"));
  hub_.clearRequests();
  StyleTTS2ResourceDownloader::ensureG2PAssets(cache_.path());
  EXPECT_EQ(hub_.requestCount(), 0);

  // With the lexicon gone both locally and on the hub, the 404 appears in the message and no
  // partial file remains.
  fs::remove(kokoro / "us_lexicon_cache.json");
  hub_.removeFile(voxl::testing::kKokoroHubRepository, "us_lexicon_cache.json");
  hub_.removeFile(voxl::testing::kKokoroHubRepository, "g2p_vocab.json");
  EXPECT_EQ(errorText([] { StyleTTS2ResourceDownloader::ensureLexiconCache(); }, StyleTTS2Error::Kind::downloadFailed),
            "StyleTTS2 download failed: us_lexicon_cache.json: Unexpected response (status 404) while downloading "
            "us_lexicon_cache.json");
  EXPECT_FALSE(fs::exists(kokoro / "us_lexicon_cache.json"));
  // A fresh root has no G2P assets, and the hub lacks the vocabulary, so the fetch fails with its
  // prefix.
  voxl::testing::TempDir other;
  EXPECT_TRUE(errorText([&] { StyleTTS2ResourceDownloader::ensureG2PAssets(other.path()); },
                        StyleTTS2Error::Kind::downloadFailed)
                  .starts_with("StyleTTS2 download failed: kokoro G2P assets: "));
}

}  // namespace
}  // namespace VoxLattice
