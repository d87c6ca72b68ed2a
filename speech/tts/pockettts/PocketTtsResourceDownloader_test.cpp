/*
 * Tests PocketTtsResourceDownloader against a FakeModelHub that serves an English pack with both
 * flow step variants, a German folder and the Mimi encoder. HOME is set to a temporary folder, so
 * the default cache lands inside it. Packs written to disk by writePack decide whether
 * ensureModels downloads, backfills or does nothing, and the hub's recorded requests show which of
 * these happened. Voice fetches are checked for their path, for the bearer token taken from
 * HF_TOKEN, and for the errors on a missing file or an unusable name. The encoder test also swaps
 * the hub handler to get a download that leaves nothing.
 */
#include "speech/tts/pockettts/PocketTtsResourceDownloader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "speech/tts/frontend/AssetDownloader.h"
#include "speech/tts/pockettts/PocketTTSError.h"
#include "testing/FakeModelHub.h"
#include "testing/OutputCapture.h"
#include "testing/PocketTtsModelBuilder.h"
#include "testing/ScopedEnvironment.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using voxl::testing::FakeModelHub;
using voxl::testing::ScopedEnvironment;
using voxl::testing::TempDir;
using Downloader = PocketTtsResourceDownloader;

// The repository that appears in every request path the tests check.
constexpr const char* kRepo = "Orvellan/pocket-tts-coreml";
// Put into HF_TOKEN; every fetch must carry it as "Bearer <token>".
constexpr const char* kToken = "hub-secret";

void writeDownloadedFile(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Both flow step variants are served, so an fp16 download receives flowlm_stepv2 and has to remove
// it.
const std::vector<std::string> kModelFolders = {"cond_step.mlmodelc", "flowlm_step.mlmodelc", "flowlm_stepv2.mlmodelc",
                                                "flow_decoder.mlmodelc", "mimi_decoder.mlmodelc"};

class PocketTtsResourceDownloaderTest : public ::testing::Test {
 protected:
  // The same environment as the store tests plus HF_TOKEN. env_ comes after hub_ and home_ in
  // declaration order, so both exist when this initializer reads them.
  PocketTtsResourceDownloaderTest()
      : env_({{"REGISTRY_URL", hub_.baseUrl()},
              {"MODEL_REGISTRY_URL", std::nullopt},
              {"NO_PROXY", "127.0.0.1,localhost"},
              {"HF_TOKEN", kToken},
              {"HOME", home_.path().string()}}) {
    // One file per model folder is enough for the presence check.
    for (const std::string& folder : kModelFolders)
      hub_.addFile(kRepo, "v2/english/" + folder + "/coremldata.bin", "m");
    // The package form checks that both forms of the unused variant are removed.
    hub_.addFile(kRepo, "v2/english/flowlm_stepv2.mlpackage/Manifest.json", "{}");
    hub_.addFile(kRepo, "v2/english/constants_bin/bos_emb.bin", std::string(128, '\0'));
    hub_.addFile(kRepo, "v2/english/constants_bin/bos_before_voice.bin", std::string(4096, '\0'));
    hub_.addFile(kRepo, "v2/english/constants_bin/alba.safetensors", voxl::testing::voiceSafetensors(6, 2));
    // The German folder is served only to show that an English download never lists it.
    hub_.addFile(kRepo, "v2/german/cond_step.mlmodelc/coremldata.bin", "m");
    hub_.addFile(kRepo, "mimi_encoderv2.mlmodelc/coremldata.bin", "e");
  }

  // The repository folder used when no folder is given: below HOME's .cache/voxlattice.
  fs::path cacheRepository() const { return home_.path() / ".cache" / "voxlattice" / "Models" / "pocket-tts"; }

  // A pack on disk with the given model folders and constants_bin.
  static void writePack(const fs::path& root, const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) writeDownloadedFile(root / folder / "coremldata.bin", "m");
    fs::create_directories(root / "constants_bin");
  }

  FakeModelHub hub_;
  TempDir home_;
  ScopedEnvironment env_;
};

TEST_F(PocketTtsResourceDownloaderTest, packLandsBelowTheCacheRootOrTheGivenFolder) {
  // With nothing on disk, the full pack is downloaded into the default cache.
  const fs::path root = Downloader::ensureModels(PocketTtsLanguage::english, std::nullopt, PocketTtsPrecision::fp16);
  EXPECT_EQ(root, cacheRepository() / "v2" / "english");
  EXPECT_TRUE(fs::exists(root / "flowlm_step.mlmodelc" / "coremldata.bin"));
  EXPECT_TRUE(fs::exists(root / "constants_bin" / "bos_before_voice.bin"));
  // The int8 variant is removed after an fp16 download.
  EXPECT_FALSE(fs::exists(root / "flowlm_stepv2.mlmodelc"));
  EXPECT_FALSE(fs::exists(root / "flowlm_stepv2.mlpackage"));
  // Only the English subdirectory is listed, so no tree request for German is made.
  EXPECT_EQ(hub_.requestCount("/api/models/" + std::string(kRepo) + "/tree/main/v2/german"), 0);

  // A given folder gets its own pack below it, separate from the cache, so this call downloads
  // again.
  TempDir other;
  EXPECT_EQ(Downloader::ensureModels(PocketTtsLanguage::english, other.path(), PocketTtsPrecision::fp16),
            other.path() / "Models" / "pocket-tts" / "v2" / "english");
}

TEST_F(PocketTtsResourceDownloaderTest, completePackIsOnlyBackfilled) {
  TempDir base;
  const fs::path root = base.path() / "Models" / "pocket-tts" / "v2" / "english";
  // These four folders are complete for fp16 without the v2 variant, so the only request is the
  // backfill.
  writePack(root, {"cond_step.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder.mlmodelc", "mimi_decoder.mlmodelc"});

  EXPECT_EQ(Downloader::ensureModels(PocketTtsLanguage::english, base.path(), PocketTtsPrecision::fp16), root);
  ASSERT_EQ(hub_.requests().size(), 1u);
  EXPECT_EQ(hub_.requests()[0].path,
            "/" + std::string(kRepo) + "/resolve/main/v2/english/constants_bin/bos_before_voice.bin");
  EXPECT_EQ(hub_.requests()[0].authorization, "Bearer " + std::string(kToken));
  EXPECT_EQ(fs::file_size(root / "constants_bin" / "bos_before_voice.bin"), 4096u);

  // Present now: nothing more is asked, though files of the pack are missing.
  hub_.clearRequests();
  Downloader::ensureModels(PocketTtsLanguage::english, base.path(), PocketTtsPrecision::fp16);
  EXPECT_EQ(hub_.requestCount(), 0);

  // A refused backfill only warns.
  fs::remove(root / "constants_bin" / "bos_before_voice.bin");
  // With the file gone both locally and on the hub, the backfill gets a 404. That only writes a
  // warning to stderr: the root is still returned and no file is left.
  hub_.removeFile(kRepo, "v2/english/constants_bin/bos_before_voice.bin");
  voxl::testing::OutputCapture capture(STDERR_FILENO);
  EXPECT_EQ(Downloader::ensureModels(PocketTtsLanguage::english, base.path(), PocketTtsPrecision::fp16), root);
  EXPECT_NE(capture.text().find("Failed to backfill bos_before_voice.bin for english: Unexpected response (status "
                                "404) while downloading bos_before_voice.bin (english). Cloned-voice v1 prefill "
                                "will fail until this file is available; shipped snapshot voices are unaffected."),
            std::string::npos)
      << capture.text();
  EXPECT_FALSE(fs::exists(root / "constants_bin" / "bos_before_voice.bin"));
}

TEST_F(PocketTtsResourceDownloaderTest, int8OnlyPackServesInt8AndIsReplacedForFp16) {
  TempDir base;
  const fs::path root = base.path() / "Models" / "pocket-tts" / "v2" / "english";
  // The v2 variant plus bos_before_voice.bin make the pack complete for int8, so nothing is
  // requested.
  writePack(root, {"cond_step.mlmodelc", "flowlm_stepv2.mlmodelc", "flow_decoder.mlmodelc", "mimi_decoder.mlmodelc"});
  writeDownloadedFile(root / "constants_bin" / "bos_before_voice.bin", std::string(4096, '\0'));

  Downloader::ensureModels(PocketTtsLanguage::english, base.path(), PocketTtsPrecision::int8);
  EXPECT_EQ(hub_.requestCount(), 0);
  EXPECT_TRUE(fs::exists(root / "flowlm_stepv2.mlmodelc"));

  // fp16 needs flowlm_step, which is absent, so the pack is downloaded through tree listings under
  // /api/models/, and then both v2 forms are deleted.
  Downloader::ensureModels(PocketTtsLanguage::english, base.path(), PocketTtsPrecision::fp16);
  EXPECT_GT(hub_.requestCount("/api/models/"), 0);
  EXPECT_TRUE(fs::exists(root / "flowlm_step.mlmodelc" / "coremldata.bin"));
  EXPECT_FALSE(fs::exists(root / "flowlm_stepv2.mlmodelc"));
  EXPECT_FALSE(fs::exists(root / "flowlm_stepv2.mlpackage"));
}

TEST_F(PocketTtsResourceDownloaderTest, voicesAreFetchedWithTheHubTokenThenFoundOnDisk) {
  TempDir base;
  // ensureVoice takes the language root directly and does not build it from a base folder.
  const fs::path root = base.path() / "v2" / "english";
  fs::create_directories(root / "constants_bin");

  // "../alba" is sanitized to alba, so the request path and the written file use the clean name.
  const PocketTtsVoiceData voice = Downloader::ensureVoice("../alba", PocketTtsLanguage::english, root);
  ASSERT_TRUE(voice.cacheSnapshot.has_value());
  EXPECT_EQ(voice.cacheSnapshot->layers.size(), 6u);
  ASSERT_EQ(hub_.requests().size(), 1u);
  EXPECT_EQ(hub_.requests()[0].path,
            "/" + std::string(kRepo) + "/resolve/main/v2/english/constants_bin/alba.safetensors");
  EXPECT_EQ(hub_.requests()[0].authorization, "Bearer " + std::string(kToken));

  hub_.clearRequests();
  // The file is now on disk, so the same voice comes back without a request.
  EXPECT_EQ(Downloader::ensureVoice("alba", PocketTtsLanguage::english, root), voice);
  EXPECT_EQ(hub_.requestCount(), 0);

  try {
    // bob is not on the hub: the 404 becomes an AssetDownloader::Error whose description is built
    // from the name and the language, and no file is written.
    Downloader::ensureVoice("bob", PocketTtsLanguage::english, root);
    ADD_FAILURE() << "no error";
  } catch (const AssetDownloader::Error& error) {
    EXPECT_EQ(error.description(), "bob voice prompt (english)");
    EXPECT_EQ(error.statusCode(), 404);
  }
  EXPECT_FALSE(fs::exists(root / "constants_bin" / "bob.safetensors"));

  try {
    // Sanitizing leaves nothing, so processingFailed is thrown, quoting the name as given.
    Downloader::ensureVoice("../!", PocketTtsLanguage::english, root);
    ADD_FAILURE() << "no error";
  } catch (const PocketTTSError& error) {
    EXPECT_EQ(error.kind(), PocketTTSError::Kind::processingFailed);
    EXPECT_EQ(error.detail(), "Invalid voice name: ../!");
  }
}

TEST_F(PocketTtsResourceDownloaderTest, mimiEncoderIsDownloadedOnceAndAnEmptyFolderFails) {
  // The first call downloads the encoder; the second finds the folder and asks nothing.
  const fs::path encoder = Downloader::ensureMimiEncoder(std::nullopt);
  EXPECT_EQ(encoder, cacheRepository() / "mimi_encoderv2.mlmodelc");
  EXPECT_TRUE(fs::exists(encoder / "coremldata.bin"));
  hub_.clearRequests();
  EXPECT_EQ(Downloader::ensureMimiEncoder(std::nullopt), encoder);
  EXPECT_EQ(hub_.requestCount(), 0);

  // A listing without files leaves the encoder missing.
  hub_.setHandler([](const FakeModelHub::Request& request) -> std::optional<FakeModelHub::Reply> {
    if (request.path.find("/tree/main/mimi_encoderv2.mlmodelc") != std::string::npos)
      return FakeModelHub::Reply{200, "[]"};
    return std::nullopt;
  });
  TempDir other;
  try {
    Downloader::ensureMimiEncoder(other.path());
    ADD_FAILURE() << "no error";
  } catch (const PocketTTSError& error) {
    EXPECT_EQ(error.kind(), PocketTTSError::Kind::downloadFailed);
    EXPECT_EQ(error.detail(), "Failed to download Mimi encoder model");
  }
}

}  // namespace
}  // namespace VoxLattice
