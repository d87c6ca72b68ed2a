/*
 * Exercises PocketTtsManager end to end against a fake model hub and a generated language pack
 * inside a temporary home folder. The fixture points the registry variables at the hub and HOME at
 * the temporary folder. It writes an English pack set up so that "hello" yields 15 frames, and
 * writes a Mimi encoder two folders above the pack. The tests cover the initialisation gate,
 * default-voice and seeded-session behaviour, file output, and cloned-voice round trips through
 * files.
 */
#include "speech/tts/pockettts/PocketTtsManager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "speech/tts/frontend/AssetDownloader.h"
#include "speech/tts/pockettts/PocketTTSError.h"
#include "speech/tts/pockettts/PocketTtsTextProcessing.h"
#include "testing/FakeModelHub.h"
#include "testing/PocketTtsModelBuilder.h"
#include "testing/PocketTtsPackBuilder.h"
#include "testing/ScopedEnvironment.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using voxl::testing::TempDir;

const fs::path kManagerTestData = voxl::testing::sourceDir() / "speech/tts/pockettts/testdata";
constexpr auto kEnglish = PocketTtsLanguage::english;

// Reads the whole file as raw bytes. A missing file gives an empty string, since the stream simply
// fails.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class PocketTtsManagerTest : public ::testing::Test {
 protected:
  PocketTtsManagerTest()
      : env_({{"REGISTRY_URL", hub_.baseUrl()},
              {"MODEL_REGISTRY_URL", std::nullopt},
              {"NO_PROXY", "127.0.0.1,localhost"},
              {"HOME", base_.path().string()}}) {
    // "hello" ends at step 10: 15 frames.
    const std::string tokenizer = readFile(kManagerTestData / "tokenizer.model");
    const auto spoken = PocketTtsTextProcessing::normalizeText("hello", false, kEnglish);
    // start follows the token count of the normalised "hello", so the end step derived from it
    // tracks the test tokenizer rather than a fixed token count.
    const float start = 2.0f + static_cast<float>(SentencePieceTokenizer(tokenizer).encode(spoken.text).size());
    voxl::testing::writePocketTtsPack(pack(), {.tokenizerModel = tokenizer, .eosOffset = start + 13.5f});
    // Written at Models/pocket-tts, the grandparent of the pack folder, which is where
    // isMimiEncoderAvailable looks.
    voxl::testing::writeMimiEncoder(base_.path() / "Models" / "pocket-tts", 1024, false);
  }

  fs::path pack() const { return base_.path() / "Models" / "pocket-tts" / "v2" / "english"; }

  // Returns the modelNotFound detail, or "no error" when the action succeeds. A PocketTTSError of
  // another kind fails the EXPECT but still returns its detail, and exceptions of other types
  // escape the test.
  static std::string notFound(const std::function<void()>& action) {
    try {
      action();
    } catch (const PocketTTSError& error) {
      EXPECT_EQ(error.kind(), PocketTTSError::Kind::modelNotFound);
      return error.detail();
    }
    return "no error";
  }

  voxl::testing::FakeModelHub hub_;
  TempDir base_;
  // Declared after hub_ and base_ because members are built in declaration order, and env_ reads
  // hub_.baseUrl() and base_.path(). It is also destroyed first, so the environment is restored
  // before the temporary folder goes.
  voxl::testing::ScopedEnvironment env_;
};

TEST_F(PocketTtsManagerTest, synthesisNeedsInitializeAndCleanupOnlyClearsTheFlag) {
  PocketTtsManager manager("alba", kEnglish, base_.path(), PocketTtsPrecision::fp16);
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_FALSE(manager.isVoiceCloningAvailable());
  // The voice data is empty because each call must fail on the flag before it touches the data.
  const PocketTtsVoiceData voice{{}, 0, std::nullopt};
  const std::function<void()> operations[] = {
      [&] { manager.synthesize("hello"); },
      [&] { manager.synthesize("hello", voice); },
      [&] { manager.synthesizeDetailed("hello"); },
      [&] { manager.synthesizeStreaming("hello"); },
      [&] { manager.synthesizeStreaming("hello", voice); },
      [&] { manager.makeSession(); },
      [&] { manager.makeSession(voice); },
  };
  for (const auto& operation : operations) EXPECT_EQ(notFound(operation), "PocketTTS model not initialized");
  // Cloning needs no initialize.
  EXPECT_EQ(manager.cloneVoice(std::vector<float>(24000, 0.5f)).promptLength, 13);

  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());
  // True now because initialize() gave the store its pack root, and the fixture wrote the encoder
  // beside that root.
  EXPECT_TRUE(manager.isVoiceCloningAvailable());
  const auto result = manager.synthesizeDetailed("hello", std::nullopt, 0.0f, false);
  EXPECT_EQ(result.frameCount, 15);
  EXPECT_EQ(result.samples.size(), 15u * 1920);

  manager.cleanup();
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_EQ(notFound([&] { manager.synthesize("hello"); }), "PocketTTS model not initialized");
  fs::remove_all(pack() / "cond_step.mlmodelc");  // nothing is loaded again
  manager.initialize();
  // The same 15 frames as WAV bytes: 44 header bytes plus 15 × 1920 samples at 2 bytes each, which
  // is 57,644 bytes.
  EXPECT_EQ(manager.synthesize("hello", std::string("alba"), 0.0f, false).size(), 44u + 15u * 1920 * 2);
}

TEST_F(PocketTtsManagerTest, defaultVoiceStreamsAndSessions) {
  PocketTtsManager manager("alba", kEnglish, base_.path(), PocketTtsPrecision::fp16);
  manager.initialize();
  PocketTtsSynthesizer::Stream stream = manager.synthesizeStreaming("hello", std::nullopt, 0.0f);
  int frames = 0;
  while (stream.next()) ++frames;
  EXPECT_EQ(frames, 15);

  // Two separate sessions with seed 9 and temperature 0.7 must give identical first samples for
  // every frame.
  auto sessionSamples = [&] {
    auto session = manager.makeSession(std::nullopt, 0.7f, 9);
    session->enqueue("hello");
    session->finish();
    std::vector<float> out;
    while (auto frame = session->frames().next()) out.push_back(frame->samples.front());
    return out;
  };
  EXPECT_EQ(sessionSamples(), sessionSamples());

  // A later call without a voice asks for the new default.
  manager.setDefaultVoice("nobody");
  // The default voice is read only when a call needs it. An unknown voice therefore fails at the
  // next synthesis, with the downloader's error, rather than at setDefaultVoice.
  try {
    manager.synthesize("hello");
    ADD_FAILURE() << "no error";
  } catch (const AssetDownloader::Error& error) {
    EXPECT_EQ(error.description(), "nobody voice prompt (english)");
  }
}

TEST_F(PocketTtsManagerTest, synthesizeToFileChecksFirstAndReplacesWhole) {
  PocketTtsManager manager("alba", kEnglish, base_.path(), PocketTtsPrecision::fp16);
  TempDir out;
  const fs::path file = out.path() / "speech.wav";
  std::ofstream(file) << "old";
  EXPECT_EQ(notFound([&] { manager.synthesizeToFile("hello", file); }), "PocketTTS model not initialized");
  EXPECT_EQ(readFile(file), "old");  // kept: the manager was not ready

  manager.initialize();
  const fs::path folder = out.path() / "folder.wav";
  fs::create_directories(folder / "inside");
  // A directory named like a WAV file is refused, and its contents survive.
  EXPECT_THROW(manager.synthesizeToFile("hello", folder, std::nullopt, 0.0f), fs::filesystem_error);
  EXPECT_TRUE(fs::exists(folder / "inside"));

  manager.synthesizeToFile("hello", file, std::nullopt, 0.0f, false);
  const std::string wav = readFile(file);
  EXPECT_EQ(wav.size(), 44u + 15u * 1920 * 2);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The two entries are speech.wav and folder.wav.
  EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 2);  // no temporary left

  // A missing source recording fails as a PocketTTSError.
  EXPECT_THROW(manager.cloneVoiceToFile(out.path() / "none.wav", out.path() / "x.voice"), PocketTTSError);
}

TEST_F(PocketTtsManagerTest, clonedVoicesRoundTripThroughFiles) {
  PocketTtsManager manager("alba", kEnglish, base_.path(), PocketTtsPrecision::fp16);
  TempDir out;
  const PocketTtsVoiceData voice = manager.cloneVoice(std::vector<float>(48000, 0.25f));
  manager.saveClonedVoice(voice, out.path() / "me.voice");
  EXPECT_EQ(manager.loadClonedVoice(out.path() / "me.voice"), voice);
  // Saving does not create parent folders, so the missing folder surfaces as a filesystem error.
  EXPECT_THROW(manager.saveClonedVoice(voice, out.path() / "absent" / "me.voice"), fs::filesystem_error);
}

}  // namespace
}  // namespace VoxLattice
