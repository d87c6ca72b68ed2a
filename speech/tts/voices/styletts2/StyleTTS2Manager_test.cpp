/*
 * Tests StyleTTS2Manager end to end against a fake model hub. The fixture registers a StyleTTS2
 * repository and a lexicon on the hub, points HOME at a temporary folder, and writes a silent
 * reference WAV. Each test first checks that the entry points refuse to run before initialize().
 * It then reads the token ids back out of the audio with styleTTS2ToneIds, since the test voice
 * renders one tone per token. Hub request counts show whether models came from the disk cache or
 * the network, and a derived fixture swaps in an empty lexicon to reach the model-only path.
 */
#include "speech/tts/voices/styletts2/StyleTTS2Manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "speech/tts/voices/styletts2/StyleTTS2Error.h"
#include "speech/tts/voices/styletts2/StyleTTS2TextCleaner.h"
#include "testing/ErrorText.h"
#include "testing/FakeHubEnvironment.h"
#include "testing/FakeModelHub.h"
#include "testing/OutputCapture.h"
#include "testing/ScopedEnvironment.h"
#include "testing/StyleTTS2ModelBuilder.h"
#include "testing/TempDir.h"
#include "testing/WavFile.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;

// Samples the test voice produces per token. The tests expect n tokens to give n * kSpan - 50
// samples, so 100 tokens give 119950.
constexpr size_t kSpan = 4 * 300;

// Runs the call and returns the kind of the StyleTTS2Error it throws. When message is given, it
// receives the error text, which the tests match by prefix.
StyleTTS2Error::Kind failure(const std::function<void()>& call, std::string* message = nullptr) {
  return voxl::testing::thrownKind<StyleTTS2Error>(call, message);
}

// Expected ids for a phoneme string, from the same text cleaner encoding. They are copied into
// ints so they compare directly with styleTTS2ToneIds.
std::vector<int> idsOf(const std::string& phonemes) {
  const auto ids = StyleTTS2TextCleaner::encode(phonemes, true);
  return {ids.begin(), ids.end()};
}

class StyleTTS2ManagerTest : public ::testing::Test {
 protected:
  // The lexicon JSON is a parameter so the empty-lexicon fixture can substitute its own. The
  // reference is 24000 zero samples at 24000 Hz, one second of silence.
  explicit StyleTTS2ManagerTest(const std::string& lexicon = voxl::testing::styleTTS2DefaultLexiconJson()) {
    voxl::testing::addStyleTTS2Repository(hub_, scratch_.path(), {}, lexicon);
    voxl::testing::writePcm16Wav(reference_, std::vector<float>(24000, 0.0f), 24000);
  }

  voxl::testing::FakeModelHub hub_;
  voxl::testing::TempDir home_;
  voxl::testing::TempDir scratch_;
  // CI is unset and HOME points at home_, so a manager built without a directory caches under
  // home_. Members are built in declaration order, so hub_ and home_ exist before env_ uses them,
  // and scratch_ exists before reference_.
  voxl::testing::FakeHubEnvironment env_{hub_, {{"CI", std::nullopt}, {"HOME", home_.path().string()}}};
  fs::path reference_ = scratch_.path() / "reference.wav";
};

TEST_F(StyleTTS2ManagerTest, speaksTextPhonemesAndTokensOneTonePerToken) {
  StyleTTS2Manager manager(std::nullopt, MLComputeUnits::cpuOnly);
  EXPECT_FALSE(manager.isAvailable());
  const std::vector<std::int32_t> pair = {50, 83};
  // Every synthesis form and referenceMel must throw notInitialized before initialize().
  const std::function<void()> calls[] = {
      [&] { manager.synthesize("Hello", reference_); },
      [&] { manager.synthesizeIPA("h\u0259", reference_); },
      [&] { manager.synthesize(std::span<const std::int32_t>(pair), reference_); },
      [&] { manager.synthesize(pair, std::vector<float>(80, 0.0f), 1); },
      [&] { manager.referenceMel(reference_); },
  };
  for (const auto& call : calls) EXPECT_EQ(failure(call), StyleTTS2Error::Kind::notInitialized);

  // Without a directory, initialize fills the default root under HOME with the styletts2 bundles
  // and the kokoro lexicon.
  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());
  const fs::path models = home_.path() / ".cache/voxlattice/Models";
  EXPECT_TRUE(fs::exists(models / "styletts2" / "text_encoder_fp16.mlmodelc" / "model.onnx"));
  EXPECT_TRUE(fs::exists(models / "kokoro" / "us_lexicon_cache.json"));

  // "Hello" from the lexicon (shorthand expanded), "zork" spelled by the model.
  const std::string phonemes = "h\u0259l\u02C8o\u028A , zork";
  // The same text, settings and seed must reproduce the samples exactly, while seed 43 must give
  // different audio.
  const auto samples = manager.synthesize("Hello, zork", reference_, 0.3f, 0.7f, 42);
  const auto expected = idsOf(phonemes);
  // Each encoded id becomes one kSpan-long tone, minus 50 samples overall.
  EXPECT_EQ(samples.size(), expected.size() * kSpan - 50);
  EXPECT_EQ(voxl::testing::styleTTS2ToneIds(samples), expected);
  EXPECT_EQ(manager.synthesize("Hello, zork", reference_, 0.3f, 0.7f, 42), samples);
  EXPECT_NE(manager.synthesize("Hello, zork", reference_, 0.3f, 0.7f, 43), samples);

  // Blank text is the pad id alone; phonemes get the pad, token ids do not. (Seed 0,
  // the default, nearly cancels the test voice's amplitude at the default alpha.)
  EXPECT_EQ(manager.synthesize("  ", reference_).size(), kSpan - 50);
  EXPECT_EQ(voxl::testing::styleTTS2ToneIds(manager.synthesizeIPA("h\u0259", reference_, 0.3f, 0.7f, 42)),
            (std::vector<int>{0, 50, 83}));
  EXPECT_EQ(voxl::testing::styleTTS2ToneIds(
                manager.synthesize(std::span<const std::int32_t>(pair), reference_, 0.3f, 0.7f, 42)),
            (std::vector<int>{50, 83}));

  // A reference mel computed once gives the same result as the file.
  const auto mel = manager.referenceMel(reference_);
  EXPECT_EQ(mel.frames, 81);
  EXPECT_EQ(mel.mel.size(), 80u * 81u);
  EXPECT_EQ(manager.synthesize(pair, mel.mel, mel.frames, 0.3f, 0.7f, 5),
            manager.synthesize(std::span<const std::int32_t>(pair), reference_, 0.3f, 0.7f, 5));

  // Ready: initialize returns at once; after cleanup it loads again from the cache.
  const int requests = hub_.requestCount();
  manager.initialize();
  manager.cleanup();
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_EQ(failure([&] { manager.synthesize("Hello", reference_); }), StyleTTS2Error::Kind::notInitialized);
  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_EQ(hub_.requestCount(), requests);

  // A missing reference file surfaces as unsupportedReferenceAudio, with the loader's reason after
  // a fixed prefix.
  std::string message;
  EXPECT_EQ(failure([&] { manager.synthesize("Hello", scratch_.path() / "missing.wav"); }, &message),
            StyleTTS2Error::Kind::unsupportedReferenceAudio);
  EXPECT_TRUE(message.starts_with("StyleTTS2 reference audio could not be loaded: ")) << message;
}

TEST_F(StyleTTS2ManagerTest, anotherCacheFolderInitialisesAndFetchesBucketsOnce) {
  voxl::testing::TempDir cache;
  // An explicit cache root receives the styletts2 bundles. The kokoro assets checked below still
  // land under HOME.
  auto manager = StyleTTS2Manager::downloadAndCreate(cache.path(), MLComputeUnits::all);
  ASSERT_TRUE(manager->isAvailable());
  EXPECT_TRUE(fs::exists(cache.path() / "styletts2" / "bert_fp16.mlmodelc" / "model.onnx"));
  // The shared grapheme-to-phoneme model and the lexicon read the default root.
  const fs::path kokoro = home_.path() / ".cache/voxlattice/Models/kokoro";
  EXPECT_TRUE(fs::exists(kokoro / "g2p_vocab.json"));
  EXPECT_TRUE(fs::exists(kokoro / "us_lexicon_cache.json"));

  // 100 tokens fetch bucket 128 once.
  hub_.clearRequests();
  const std::vector<std::int32_t> ids(100, 60);
  const auto samples = manager->synthesize(std::span<const std::int32_t>(ids), reference_);
  EXPECT_EQ(samples.size(), 100 * kSpan - 50);
  const std::string bundles = "/Orvellan/StyleTTS-2-coreml/resolve/main/iteration_3/compiled/";
  EXPECT_GT(hub_.requestCount(bundles + "bert_fp16_t128.mlmodelc/"), 0);
  EXPECT_GT(hub_.requestCount(bundles + "fused_diffusion_sampler_fp16_t128.mlmodelc/"), 0);
  EXPECT_EQ(hub_.requestCount(bundles + "bert_fp16_t64"), 0);
  const int requests = hub_.requestCount();
  manager->synthesize(std::span<const std::int32_t>(ids), reference_);
  EXPECT_EQ(hub_.requestCount(), requests);
  EXPECT_TRUE(fs::exists(cache.path() / "styletts2" / "bert_fp16_t128.mlmodelc" / "model.onnx"));
}

class StyleTTS2ManagerEmptyLexiconTest : public StyleTTS2ManagerTest {
 protected:
  // Both lexicon maps are empty, so the cache holds no usable entry and initialize must warn and
  // continue.
  StyleTTS2ManagerEmptyLexiconTest() : StyleTTS2ManagerTest(R"({"lower": {}, "caseSensitive": {}})") {}
};

TEST_F(StyleTTS2ManagerEmptyLexiconTest, anUnusableLexiconLeavesTheModelOnly) {
  StyleTTS2Manager manager(std::nullopt, MLComputeUnits::cpuOnly);
  std::string output;
  {
    // Standard error is captured only around initialize, to find the fallback warning.
    voxl::testing::OutputCapture capture(STDERR_FILENO);
    manager.initialize();
    output = capture.text();
  }
  EXPECT_NE(output.find("[WARN] [VoxLattice.StyleTTS2Manager] Lexicon cache load failed (Processing failed: "
                        "us_lexicon_cache.json had no entries within the allowed token set); falling back to "
                        "G2P-only path"),
            std::string::npos)
      << output;
  ASSERT_TRUE(manager.isAvailable());
  // With no lexicon, "hello" goes through the model alone. The result must equal the encoding of
  // the letters themselves, as with "zork" above.
  EXPECT_EQ(voxl::testing::styleTTS2ToneIds(manager.synthesize("hello", reference_, 0.3f, 0.7f, 42)), idsOf("hello"));

  // Without a lexicon on the hub, initialisation fails and can be retried.
  voxl::testing::TempDir otherHome;
  // A fresh HOME hides the lexicon cached by the first manager. Removing the file from the hub
  // then makes initialize fail with downloadFailed, leaving the manager unavailable so it can be
  // retried.
  voxl::testing::ScopedEnvironment home({{"HOME", otherHome.path().string()}});
  hub_.removeFile(voxl::testing::kKokoroHubRepository, "us_lexicon_cache.json");
  StyleTTS2Manager missing(std::nullopt, MLComputeUnits::cpuOnly);
  std::string message;
  EXPECT_EQ(failure([&] { missing.initialize(); }, &message), StyleTTS2Error::Kind::downloadFailed);
  EXPECT_TRUE(message.starts_with("StyleTTS2 download failed: us_lexicon_cache.json: ")) << message;
  EXPECT_FALSE(missing.isAvailable());
}

}  // namespace
}  // namespace VoxLattice
