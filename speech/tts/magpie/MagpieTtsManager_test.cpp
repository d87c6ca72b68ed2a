/*
 * Tests MagpieTtsManager end to end against a fake model hub. The fixture serves a Magpie
 * repository with chosen tokenizer languages, points the registry variables at the hub, removes
 * the token variables and sets HOME to a temporary folder. The default cache therefore lands
 * there. Tests cover download and speech, the move from unavailable to ready and back, a failed
 * load, cleanup racing a synthesis, and a warm-up failure that still ends ready. Stderr is
 * captured to check the logged warnings.
 */
#include "speech/tts/magpie/MagpieTtsManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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

constexpr const char* kBeta = "Magpie TTS is experimental / beta.";

// Unlike the tokenizer test's helper, this returns "no error" instead of recording a failure, and
// reports the kind only through the optional out-pointer.
std::string failure(const std::function<void()>& call, MagpieError::Kind* kind = nullptr) {
  try {
    call();
  } catch (const MagpieError& error) {
    if (kind) *kind = error.kind();
    return error.what();
  }
  return "no error";
}

class MagpieTtsManagerTest : public ::testing::Test {
 protected:
  // By default the repository serves English and German tokenizer files; the derived fixture
  // passes German alone.
  explicit MagpieTtsManagerTest(std::vector<std::string> tokenizers = {"english", "german"}) {
    voxl::testing::addMagpieRepository(hub_, scratch_.path(), {.tokenizerLanguages = std::move(tokenizers)});
  }

  voxl::testing::FakeModelHub hub_;
  voxl::testing::TempDir home_;
  voxl::testing::TempDir scratch_;
  voxl::testing::ScopedEnvironment env_{{{"REGISTRY_URL", hub_.baseUrl()},
                                         {"MODEL_REGISTRY_URL", std::nullopt},
                                         {"NO_PROXY", "127.0.0.1,localhost"},
                                         {"HF_TOKEN", std::nullopt},
                                         {"HUGGING_FACE_HUB_TOKEN", std::nullopt},
                                         {"HUGGINGFACEHUB_API_TOKEN", std::nullopt},
                                         {"HOME", home_.path().string()}}};
};

TEST_F(MagpieTtsManagerTest, downloadsWarmsUpAndSpeaks) {
  voxl::testing::OutputCapture capture(STDERR_FILENO);
  const auto manager = MagpieTtsManager::downloadAndCreate({MagpieLanguage::english}, std::nullopt,
                                                           MLComputeUnits::cpuOnly, MagpieNanocodecPrecision::fp32);
  EXPECT_TRUE(manager->isAvailable());
  // With no directory given, the models go under HOME's .cache/voxlattice/Models. Only the
  // requested English tokenizer files are fetched.
  const fs::path repo = home_.path() / ".cache/voxlattice/Models/magpie-tts";
  EXPECT_TRUE(fs::exists(repo / "decoder_step.mlmodelc" / "model.onnx"));
  EXPECT_TRUE(fs::exists(repo / "tokenizer" / "english_phoneme_phoneme_dict.json"));
  EXPECT_FALSE(fs::exists(repo / "tokenizer" / "german_phoneme_token2id.json"));
  EXPECT_EQ(capture.text().find("warmup failed"), std::string::npos) << capture.text();

  // A separate tokenizer on the downloaded files gives n, the real length including kEos, and the
  // expectation ties codeCount to 2 * n. For the phoneme input {10}, kEos is appended, so n is 2
  // and 4 codes are expected.
  MagpieTokenizer tokenizer(repo / "tokenizer", 7);
  const int n = tokenizer.tokenize("Hello.", MagpieLanguage::english, {}).realLength;
  MagpieSynthesisOptions options;
  options.seed = 3;
  const auto result = manager->synthesize("Hello.", MagpieSpeaker::leo, MagpieLanguage::english, options);
  EXPECT_EQ(result.codeCount, 2 * n);
  EXPECT_EQ(result.sampleRate, 22050);
  EXPECT_EQ(voxl::testing::magpieToneCodes(result.samples, 0, 4), (std::vector<int>{100, 101, 102, 103}));
  EXPECT_EQ(manager->synthesize(MagpiePhonemeTokens{{10}, MagpieLanguage::english}, MagpieSpeaker::john).codeCount, 4);
  manager->warmup();

  hub_.clearRequests();
  // Preparing German fetches exactly its three files: map, dictionary and heteronyms. German
  // synthesis then works without initialising again.
  manager->prepareLanguage(MagpieLanguage::german);
  EXPECT_TRUE(fs::exists(repo / "tokenizer" / "german_phoneme_heteronyms.json"));
  EXPECT_EQ(hub_.requestCount(), 3);
  EXPECT_GT(manager->synthesize("Haus", MagpieSpeaker::sofia, MagpieLanguage::german).codeCount, 0);
}

TEST_F(MagpieTtsManagerTest, followsItsStatesFromCreatedToReadyAndBack) {
  MagpieTtsManager manager(home_.path() / "models", MLComputeUnits::cpuOnly, {MagpieLanguage::english},
                           MagpieNanocodecPrecision::fp16);
  const std::string notInitialized = "Magpie TTS manager has not been initialized. Call initialize() first.";
  const auto unavailable = [&] {
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(failure([&] { manager.synthesize("Hi.", MagpieSpeaker::john, MagpieLanguage::english); }),
              notInitialized);
    EXPECT_EQ(failure([&] { manager.synthesize(MagpiePhonemeTokens{}, MagpieSpeaker::john); }), notInitialized);
    EXPECT_EQ(failure([&] { manager.warmup(); }), notInitialized);
    EXPECT_EQ(failure([&] { manager.prepareLanguage(MagpieLanguage::mandarin); }), notInitialized);
  };
  // Before initialisation every entry point throws notInitialized, and cleanup on a fresh manager
  // changes nothing.
  unavailable();
  manager.cleanup();
  unavailable();

  {
    voxl::testing::OutputCapture capture(STDERR_FILENO);
    manager.initialize();
    EXPECT_NE(capture.text().find(kBeta), std::string::npos);
    // fp16 asked for, only v3 served: the fallback warnings, then ready.
    EXPECT_NE(capture.text().find("Requested fp16 nanocodec absent; trying fp32 (nanocodec_decoder_v3.mlmodelc)"),
              std::string::npos);
  }
  EXPECT_TRUE(manager.isAvailable());
  hub_.clearRequests();
  {
    voxl::testing::OutputCapture capture(STDERR_FILENO);
    // The second call returns at the readiness check, so it logs nothing and sends no hub request.
    manager.initialize();
    EXPECT_EQ(capture.text(), "");
  }
  EXPECT_EQ(hub_.requestCount(), 0);

  // A double cleanup is accepted. A later initialize reloads, which is why the beta warning
  // appears again.
  manager.cleanup();
  manager.cleanup();
  unavailable();
  voxl::testing::OutputCapture capture(STDERR_FILENO);
  manager.initialize();
  EXPECT_NE(capture.text().find(kBeta), std::string::npos);
  EXPECT_TRUE(manager.isAvailable());
}

TEST_F(MagpieTtsManagerTest, passesOnALoadFailureAndStaysCreated) {
  // With one speaker constants file removed from the hub, initialize passes on the store's
  // modelFileNotFound. store_ is never set, so prepareLanguage also reports notInitialized.
  hub_.removeFile(voxl::testing::kMagpieRepository, "constants/speaker_3.npy");
  MagpieTtsManager manager(std::nullopt, MLComputeUnits::cpuOnly, {}, MagpieNanocodecPrecision::fp32);
  MagpieError::Kind kind{};
  EXPECT_EQ(failure([&] { manager.initialize(); }, &kind), "Magpie model file not found: speaker_3.npy");
  EXPECT_EQ(kind, MagpieError::Kind::modelFileNotFound);
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_EQ(failure([&] { manager.prepareLanguage(MagpieLanguage::english); }, &kind),
            "Magpie TTS manager has not been initialized. Call initialize() first.");
}

TEST_F(MagpieTtsManagerTest, cleanupDuringASynthesisFreesNothingInUse) {
  const auto manager = MagpieTtsManager::downloadAndCreate({MagpieLanguage::english}, std::nullopt,
                                                           MLComputeUnits::cpuOnly, MagpieNanocodecPrecision::fp32);
  const std::string sentence = "Hello hello hello hello hello hello hello.";
  // Each round starts a long synthesis, waits 0, 20 or 40 ms, cleans up and initialises again. The
  // synthesis either returns samples from the synthesiser it copied or fails with notInitialized.
  for (int round = 0; round < 3; ++round) {
    std::thread speaker([&] {
      try {
        const auto result =
            manager->synthesize(sentence + " " + sentence, MagpieSpeaker::john, MagpieLanguage::english);
        EXPECT_FALSE(result.samples.empty());
      } catch (const MagpieError& error) {
        EXPECT_EQ(error.kind(), MagpieError::Kind::notInitialized);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
    manager->cleanup();
    speaker.join();
    manager->initialize();
  }
}

class MagpieTtsManagerWithoutEnglishTest : public MagpieTtsManagerTest {
 protected:
  MagpieTtsManagerWithoutEnglishTest() : MagpieTtsManagerTest({"german"}) {}
};

// Warm-up uses English, whose tokenizer files are not served here, so it fails with
// tokenizerDataMissing and is only logged. The manager is still ready, and German synthesis works.
// An explicit warmup() or prepareLanguage(english) raises that same kind.
TEST_F(MagpieTtsManagerWithoutEnglishTest, aFailedWarmupStillEndsReady) {
  voxl::testing::OutputCapture capture(STDERR_FILENO);
  const auto manager = MagpieTtsManager::downloadAndCreate({MagpieLanguage::german}, std::nullopt,
                                                           MLComputeUnits::cpuOnly, MagpieNanocodecPrecision::fp32);
  EXPECT_TRUE(manager->isAvailable());
  EXPECT_NE(
      capture.text().find("Magpie warmup failed (non-fatal): Tokenizer data missing for english_phoneme_token2id: "
                          "english_phoneme_token2id.json"),
      std::string::npos)
      << capture.text();
  EXPECT_GT(manager->synthesize("Haus", MagpieSpeaker::jason, MagpieLanguage::german).codeCount, 0);
  MagpieError::Kind kind{};
  failure([&] { manager->warmup(); }, &kind);
  EXPECT_EQ(kind, MagpieError::Kind::tokenizerDataMissing);
  failure([&] { manager->prepareLanguage(MagpieLanguage::english); }, &kind);
  EXPECT_EQ(kind, MagpieError::Kind::tokenizerDataMissing);
}

}  // namespace
}  // namespace VoxLattice
