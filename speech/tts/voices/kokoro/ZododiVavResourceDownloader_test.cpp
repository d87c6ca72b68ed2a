/*
 * Tests the downloader against a fake model hub that serves the Kokoro repository, with HOME
 * pointed at a temporary folder so the default models folder lands inside it. Each test checks
 * which files exist afterwards and counts the hub's requests, so a repeat call that makes no
 * request proves the answer came from the cache. The fixture sends the registry URL to the fake
 * hub, unsets the alternate registry URL and the token, and keeps loopback traffic off any proxy.
 */
#include "speech/tts/voices/kokoro/ZododiVavResourceDownloader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "speech/tts/frontend/AssetDownloader.h"
#include "speech/tts/voices/kokoro/common/ZododiVavError.h"
#include "testing/FakeModelHub.h"
#include "testing/KokoroModelBuilder.h"
#include "testing/OutputCapture.h"
#include "testing/ScopedEnvironment.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using voxl::testing::FakeModelHub;
using voxl::testing::kKokoroRepository;
using voxl::testing::ScopedEnvironment;
using voxl::testing::TempDir;
using Downloader = ZododiVavResourceDownloader;

class ZododiVavResourceDownloaderTest : public ::testing::Test {
 protected:
  // env_ is declared after hub_ and home_ and so is built after them, which is why hub_.baseUrl()
  // and home_.path() can be read here.
  ZododiVavResourceDownloaderTest()
      : env_({{"REGISTRY_URL", hub_.baseUrl()},
              {"MODEL_REGISTRY_URL", std::nullopt},
              {"NO_PROXY", "127.0.0.1,localhost"},
              {"HF_TOKEN", std::nullopt},
              {"HOME", home_.path().string()}}) {
    // Building the repository may itself show up as requests, so they are cleared and every test
    // starts counting from zero.
    voxl::testing::addKokoroRepository(hub_, scratch_.path());
    hub_.clearRequests();
  }

  // The same path that defaultModelsDirectory builds, resolved under the temporary HOME.
  fs::path models() const { return home_.path() / ".cache" / "voxlattice" / "Models"; }

  // The declaration order is load-bearing: env_ reads hub_ and home_ when it is built, and is
  // destroyed first, which restores the environment before the hub and folders go away.
  FakeModelHub hub_;
  TempDir home_;
  TempDir scratch_;
  ScopedEnvironment env_;
};

// The first call fetches the English variant; the second must resolve the same folder without a
// single request.
TEST_F(ZododiVavResourceDownloaderTest, modelsAreDownloadedOnceIntoTheVariantFolder) {
  const fs::path english = Downloader::ensureModels(ZododiVavVariant::english, std::nullopt);
  EXPECT_EQ(english, models() / "kokoro-82m-coreml" / "ANE");
  EXPECT_TRUE(fs::exists(english / "KokoroTail.mlmodelc" / "model.onnx"));
  EXPECT_TRUE(fs::exists(english / "af_heart.bin"));
  EXPECT_GT(hub_.requestCount(), 0);

  hub_.clearRequests();
  EXPECT_EQ(Downloader::ensureModels(ZododiVavVariant::english, std::nullopt), english);
  EXPECT_EQ(hub_.requestCount(), 0);

  // Mandarin counts as cached only with the g2pW bundle too.
  TempDir other;
  const fs::path mandarin = Downloader::ensureModels(ZododiVavVariant::mandarin, other.path());
  EXPECT_EQ(mandarin, other.path() / "kokoro-82m-coreml" / "ANE-zh");
  EXPECT_TRUE(fs::exists(mandarin / "voices" / "zf_001.bin"));
  // A file counts as present when its path exists, so deleting the g2pW bundle makes the Mandarin
  // folder incomplete, and the next call fetches the g2pw folder again.
  fs::remove_all(mandarin / "g2pw" / "g2pw.mlmodelc");
  hub_.clearRequests();
  Downloader::ensureModels(ZododiVavVariant::mandarin, other.path());
  EXPECT_GT(hub_.requestCount("/Orvellan/kokoro-82m-coreml/resolve/main/ANE-zh/g2pw/"), 0);
  EXPECT_TRUE(fs::exists(mandarin / "g2pw" / "g2pw.mlmodelc" / "coremldata.bin"));
}

// The grapheme-to-phoneme files belong in the shared "kokoro" folder, not in any variant
// subfolder.
TEST_F(ZododiVavResourceDownloaderTest, g2pAssetsGoToTheSharedKokoroFolder) {
  Downloader::ensureG2PAssets(std::nullopt);
  for (const char* name : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}) {
    EXPECT_TRUE(fs::exists(models() / "kokoro" / name)) << name;
  }
  EXPECT_FALSE(fs::exists(models() / "kokoro" / "ANE"));
  hub_.clearRequests();
  Downloader::ensureG2PAssets(std::nullopt);
  EXPECT_EQ(hub_.requestCount(), 0);
}

TEST_F(ZododiVavResourceDownloaderTest, voicePacksAreCleanedFetchedAndThenFoundInTheCache) {
  TempDir repo;
  // Cleaning drops the space and "!" and leaves "af_bella", so both the file name and the
  // requested URL use the cleaned name.
  const fs::path bella = Downloader::ensureVoicePack(" af_bella!", repo.path(), ZododiVavVariant::english);
  EXPECT_EQ(bella, repo.path() / "af_bella.bin");
  // 522,240 bytes is the only voice-pack size the downloader accepts.
  EXPECT_EQ(fs::file_size(bella), 522240u);
  EXPECT_EQ(hub_.requestCount("/Orvellan/kokoro-82m-coreml/resolve/main/ANE/af_bella.bin"), 1);
  EXPECT_EQ(Downloader::ensureVoicePack("af_bella", repo.path(), ZododiVavVariant::english), bella);
  // The total is still 1, so the second lookup of the cleaned name was answered from the file on
  // disk.
  EXPECT_EQ(hub_.requestCount(), 1);

  // Mandarin packs live under "voices/" locally and are fetched from the ANE-zh path.
  EXPECT_EQ(Downloader::ensureVoicePack("zf_001", repo.path(), ZododiVavVariant::mandarin),
            repo.path() / "voices" / "zf_001.bin");
  EXPECT_EQ(hub_.requestCount("/Orvellan/kokoro-82m-coreml/resolve/main/ANE-zh/voices/zf_001.bin"), 1);

  try {
    // Nothing survives cleaning here, so the call is refused before any request, and the message
    // quotes the raw input.
    Downloader::ensureVoicePack("?! -", repo.path(), ZododiVavVariant::english);
    ADD_FAILURE() << "no error";
  } catch (const ZododiVavError& e) {
    EXPECT_STREQ(e.what(), "ZododiVav download failed: Invalid voice name: ?! -");
  }
  try {
    // The hub answers 404, the AssetDownloader error propagates unchanged, and no file is created.
    Downloader::ensureVoicePack("af_nobody", repo.path(), ZododiVavVariant::english);
    ADD_FAILURE() << "no error";
  } catch (const AssetDownloader::Error& e) {
    EXPECT_STREQ(e.what(), "Unexpected response (status 404) while downloading af_nobody voice pack");
  }
  EXPECT_FALSE(fs::exists(repo.path() / "af_nobody.bin"));
}

TEST_F(ZododiVavResourceDownloaderTest, aBadBodyAnsweredWith200IsNeverCached) {
  TempDir repo;
  // A full-size pack with every value 1.0, used as the base for the wrong-length bodies.
  const std::string pack = voxl::testing::kokoroVoicePackBytes([](int) { return 1.0f; });
  struct Case {
    const char* voice;
    std::string body;
  };
  // An empty body, one 4 bytes short, one 1 byte long and an HTML page; each answers 200 and must
  // still be refused as downloadFailed.
  const Case cases[] = {{"af_empty", ""}, {"af_short", pack.substr(4)}, {"af_long", pack + "x"}, {"af_page", "<html>"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.voice);
    hub_.addFile(kKokoroRepository, std::string("ANE/") + c.voice + ".bin", c.body);
    try {
      Downloader::ensureVoicePack(c.voice, repo.path(), ZododiVavVariant::english);
      ADD_FAILURE() << "no error";
    } catch (const ZododiVavError& e) {
      EXPECT_EQ(e.kind(), ZododiVavError::Kind::downloadFailed);
    }
    EXPECT_FALSE(fs::exists(repo.path() / (std::string(c.voice) + ".bin")));
  }
  // Only the pack itself is in the folder: no temporary files left behind.
  int entries = 0;
  // Counting every entry catches any leftover temporary file from the atomic write.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(repo.path())) ++entries;
  EXPECT_EQ(entries, 0);
}

// The front-end assets are not in the default repository, so they are added to the hub here, with
// 1023-byte bodies so the size check can show the file arrived whole.
TEST_F(ZododiVavResourceDownloaderTest, mandarinFrontEndAssets) {
  for (const char* name : {"pinyin_phrases.bin", "pinyin_single.bin", "jieba_hmm_start.bin", "jieba_hmm_trans.bin",
                           "jieba_hmm_emit.bin"}) {
    hub_.addFile(kKokoroRepository, std::string("ANE-zh/assets/") + name, std::string(1023, 'p'));
  }
  hub_.addFile(kKokoroRepository, "ANE-zh/g2pw/vocab.txt", "x\n");
  hub_.addFile(kKokoroRepository, "ANE-zh/g2pw/POLYPHONIC_CHARS.txt", "y\n");
  TempDir repo;

  EXPECT_EQ(Downloader::ensureMandarinG2P(repo.path()), repo.path() / "g2p");
  EXPECT_EQ(fs::file_size(repo.path() / "g2p" / "pinyin_single.bin"), 1023u);
  // The Jieba tables land in the same "g2p" folder as the pinyin dictionaries, and a second call
  // makes no request.
  EXPECT_EQ(Downloader::ensureMandarinJiebaHmm(repo.path()), repo.path() / "g2p");
  hub_.clearRequests();
  EXPECT_EQ(Downloader::ensureMandarinJiebaHmm(repo.path()), repo.path() / "g2p");
  EXPECT_EQ(hub_.requestCount(), 0);

  // g2pW: the two files arrive, but without the model bundle the result is absent.
  EXPECT_EQ(Downloader::ensureMandarinG2pw(repo.path()), std::nullopt);
  EXPECT_TRUE(fs::exists(repo.path() / "g2pw" / "POLYPHONIC_CHARS.txt"));
  // An empty directory is enough, since presence is judged by existence alone.
  fs::create_directories(repo.path() / "g2pw" / "g2pw.mlmodelc");
  EXPECT_EQ(Downloader::ensureMandarinG2pw(repo.path()), repo.path() / "g2pw");

  // A missing Mandarin dictionary is an error.
  TempDir bare;
  // With pinyin_single.bin gone from the hub, the pinyin dictionaries can no longer all be
  // fetched.
  hub_.removeFile(kKokoroRepository, "ANE-zh/assets/pinyin_single.bin");
  EXPECT_THROW(Downloader::ensureMandarinG2P(bare.path()), AssetDownloader::Error);
  // pinyin_phrases.bin is still written, so files fetched before the failure stay in the cache.
  EXPECT_TRUE(fs::exists(bare.path() / "g2p" / "pinyin_phrases.bin"));
}

TEST_F(ZododiVavResourceDownloaderTest, aMissingJiebaTableDisablesTheHmmWithOneWarning) {
  // jieba_hmm_trans.bin is never added, so the hub answers 404 for it.
  hub_.addFile(kKokoroRepository, "ANE-zh/assets/jieba_hmm_start.bin", "s");
  hub_.addFile(kKokoroRepository, "ANE-zh/assets/jieba_hmm_emit.bin", "e");
  TempDir repo;
  std::string output;
  {
    // The warning goes to stderr, which is captured only for the length of this call.
    voxl::testing::OutputCapture capture(STDERR_FILENO);
    EXPECT_EQ(Downloader::ensureMandarinJiebaHmm(repo.path()), std::nullopt);
    output = capture.text();
  }
  EXPECT_NE(output.find("[WARN] [VoxLattice.ZododiVavResourceDownloader] Jieba HMM asset 'jieba_hmm_trans.bin' "
                        "unavailable (Unexpected response (status 404) while downloading jieba HMM asset "
                        "jieba_hmm_trans.bin); HMM segmentation disabled."),
            std::string::npos)
      << output;
  // emit is never requested, so fetching stops at the first missing table instead of trying the
  // rest.
  EXPECT_EQ(hub_.requestCount("/Orvellan/kokoro-82m-coreml/resolve/main/ANE-zh/assets/jieba_hmm_emit.bin"), 0);
}

}  // namespace
}  // namespace VoxLattice
