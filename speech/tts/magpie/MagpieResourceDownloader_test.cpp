/*
 * Tests MagpieResourceDownloader against a local fake model hub. The fixture serves four model
 * folders, a constants file and the English and German tokenizer files. It points the registry at
 * the hub, unsets every token variable and moves HOME into a temporary folder, so the default
 * cache root lands there. Tests count the hub's requests and capture standard error to see what
 * was fetched, what was skipped and what was only logged as a warning.
 */
#include "speech/tts/magpie/MagpieResourceDownloader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "speech/tts/magpie/MagpieError.h"
#include "speech/tts/magpie/MagpieTokenizerFiles.h"
#include "testing/FakeModelHub.h"
#include "testing/OutputCapture.h"
#include "testing/ScopedEnvironment.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRepo = "Orvellan/magpie-tts-multilingual-357m-coreml";
constexpr const char* kFiles = "/Orvellan/magpie-tts-multilingual-357m-coreml/resolve/main/";

class MagpieResourceDownloaderTest : public ::testing::Test {
 protected:
  MagpieResourceDownloaderTest() {
    for (const std::string model : {"text_encoder", "decoder_step", "nanocodec_decoder_v3", "decoder_prefill"}) {
      // Each model folder is served as a single coremldata.bin file, enough for the folder to
      // exist once downloaded.
      hub_.addFile(kRepo, model + ".mlmodelc/coremldata.bin", "voxl-mlmodelc 1\n");
    }
    hub_.addFile(kRepo, "constants/constants.json", "{}");
    for (const MagpieLanguage language : {MagpieLanguage::english, MagpieLanguage::german}) {
      for (const std::string& file : MagpieTokenizerFiles::files(language)) {
        // Each tokenizer body names its own file, so the written files can be told apart.
        hub_.addFile(kRepo, "tokenizer/" + file, "{\"file\": \"" + file + "\"}");
      }
    }
  }

  // Requests for the repository's root listing.
  int rootListings() const {
    int count = 0;
    // A request path ending in "/tree/main" is a root listing; zero such requests shows the
    // repository itself was not downloaded again.
    for (const auto& request : hub_.requests()) count += request.path.ends_with("/tree/main") ? 1 : 0;
    return count;
  }

  voxl::testing::FakeModelHub hub_;
  voxl::testing::TempDir home_;
  // Variables mapped to std::nullopt are unset for the test, so no credentials reach the hub
  // unless a test sets HF_TOKEN itself. NO_PROXY keeps the local requests off any proxy.
  voxl::testing::ScopedEnvironment env_{{{"REGISTRY_URL", hub_.baseUrl()},
                                         {"MODEL_REGISTRY_URL", std::nullopt},
                                         {"NO_PROXY", "127.0.0.1,localhost"},
                                         {"HF_TOKEN", std::nullopt},
                                         {"HUGGING_FACE_HUB_TOKEN", std::nullopt},
                                         {"HUGGINGFACEHUB_API_TOKEN", std::nullopt},
                                         {"HOME", home_.path().string()}}};
};

TEST_F(MagpieResourceDownloaderTest, fetchesTheRepositoryPrefillAndTokenizersIntoTheDefaultRoot) {
  const fs::path repo = MagpieResourceDownloader::ensureAssets({MagpieLanguage::english}, std::nullopt, true);
  // With no folder given, the root is $HOME/.cache/voxlattice/Models and the repository folder is
  // magpie-tts.
  EXPECT_EQ(repo, home_.path() / ".cache/voxlattice/Models/magpie-tts");
  EXPECT_TRUE(fs::exists(repo / "nanocodec_decoder_v3.mlmodelc" / "coremldata.bin"));
  EXPECT_TRUE(fs::exists(repo / "decoder_prefill.mlmodelc" / "coremldata.bin"));
  EXPECT_TRUE(fs::exists(repo / "tokenizer" / "english_phoneme_phoneme_dict.json"));
  EXPECT_EQ(MagpieResourceDownloader::constantsDirectory(repo), repo / "constants");
  EXPECT_EQ(MagpieResourceDownloader::tokenizerDirectory(repo), repo / "tokenizer");

  // Everything present: no request at all; an empty language set fetches no tokenizer.
  hub_.clearRequests();
  // A second call with everything already present must make no request at all.
  MagpieResourceDownloader::ensureAssets({MagpieLanguage::english}, std::nullopt, true);
  voxl::testing::TempDir other;
  // The four required entries are empty folders, which is enough, since presence only checks
  // existence.
  fs::create_directories(other.path() / "magpie-tts");
  for (const std::string entry :
       {"text_encoder.mlmodelc", "decoder_step.mlmodelc", "nanocodec_decoder_v3.mlmodelc", "constants"}) {
    fs::create_directories(other.path() / "magpie-tts" / entry);
  }
  // With no languages and no prefill requested, nothing is fetched and no tokenizer folder
  // appears.
  MagpieResourceDownloader::ensureAssets({}, other.path(), false);
  EXPECT_EQ(hub_.requestCount(), 0);
  EXPECT_FALSE(fs::exists(other.path() / "magpie-tts" / "tokenizer"));

  // With the four required entries only the prefill folder is fetched, and a failing
  // prefill download only warns.
  MagpieResourceDownloader::ensureAssets({}, other.path(), true);
  // No root listing means only the prefill subfolder was fetched, not the whole repository.
  EXPECT_EQ(rootListings(), 0);
  EXPECT_TRUE(fs::exists(other.path() / "magpie-tts" / "decoder_prefill.mlmodelc" / "coremldata.bin"));
  voxl::testing::TempDir third;
  for (const std::string entry :
       {"text_encoder.mlmodelc", "decoder_step.mlmodelc", "nanocodec_decoder_v3.mlmodelc", "constants"}) {
    fs::create_directories(third.path() / "magpie-tts" / entry);
  }
  // Any request whose path mentions decoder_prefill gets a 500. Returning std::nullopt lets the
  // hub serve every other request as usual.
  hub_.setHandler(
      [](const voxl::testing::FakeModelHub::Request& request) -> std::optional<voxl::testing::FakeModelHub::Reply> {
        if (request.path.find("decoder_prefill") != std::string::npos)
          return voxl::testing::FakeModelHub::Reply{500, ""};
        return std::nullopt;
      });
  std::string output;
  {
    // The logger's warning is read from captured standard error.
    voxl::testing::OutputCapture capture(STDERR_FILENO);
    EXPECT_EQ(MagpieResourceDownloader::ensureAssets({MagpieLanguage::english}, third.path(), true),
              third.path() / "magpie-tts");
    output = capture.text();
  }
  EXPECT_NE(output.find("[WARN] [VoxLattice.MagpieResourceDownloader] decoder_prefill unavailable; falling back to "
                        "step-by-step prefill: "),
            std::string::npos)
      << output;
  // The English tokenizer is still fetched after the prefill failure, so that failure did not stop
  // ensureAssets.
  EXPECT_TRUE(fs::exists(third.path() / "magpie-tts" / "tokenizer" / "english_phoneme_token2id.json"));
}

TEST_F(MagpieResourceDownloaderTest, tokenizerFilesOneRequestEachWithCredentialsAndTheirFailure) {
  voxl::testing::TempDir repo;
  fs::create_directories(repo.path() / "tokenizer");
  // An existing English token2id file counts as present whatever it holds, so it is not requested.
  std::ofstream(repo.path() / "tokenizer" / "english_phoneme_token2id.json") << "{}";
  {
    // HF_TOKEN is set only within this scope, so the request made here must carry it as a bearer
    // token.
    voxl::testing::ScopedEnvironment token({{"HF_TOKEN", "secret"}});
    MagpieResourceDownloader::ensureTokenizer(MagpieLanguage::english, repo.path());
  }
  EXPECT_EQ(hub_.requestCount(std::string(kFiles) + "tokenizer/english_phoneme_token2id.json"), 0);
  EXPECT_EQ(hub_.requestCount(std::string(kFiles) + "tokenizer/english_phoneme_phoneme_dict.json"), 1);
  const auto requests = hub_.requests();
  // Exactly one request was made: the present file caused none, and resolving the address caused
  // none.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].authorization, "Bearer secret");

  // Without the heteronyms file, the last of German's three files, the hub answers 404 for it.
  hub_.removeFile(kRepo, "tokenizer/german_phoneme_heteronyms.json");
  std::string output;
  {
    voxl::testing::OutputCapture capture(STDERR_FILENO);
    try {
      MagpieResourceDownloader::ensureTokenizer(MagpieLanguage::german, repo.path());
      ADD_FAILURE() << "no error";
    } catch (const MagpieError& error) {
      EXPECT_EQ(error.kind(), MagpieError::Kind::tokenizerDataMissing);
      // The message uses the language's raw value, "de" for German, followed by the missing file's
      // name.
      EXPECT_STREQ(error.what(), "Tokenizer data missing for de: german_phoneme_heteronyms.json");
    }
    output = capture.text();
  }
  EXPECT_NE(output.find("[WARN] [VoxLattice.MagpieResourceDownloader] Magpie tokenizer file "
                        "tokenizer/german_phoneme_heteronyms.json could not be fetched: Unexpected response (status "
                        "404) while downloading magpie tokenizer german_phoneme_heteronyms.json"),
            std::string::npos)
      << output;
  // The two German files fetched before the failure stay on disk, and the failing one is never
  // written.
  EXPECT_TRUE(fs::exists(repo.path() / "tokenizer" / "german_phoneme_token2id.json"));
  EXPECT_TRUE(fs::exists(repo.path() / "tokenizer" / "german_phoneme_phoneme_dict.json"));
  EXPECT_FALSE(fs::exists(repo.path() / "tokenizer" / "german_phoneme_heteronyms.json"));
}

// For each language it checks the tokenizer name, the file count, that the first file is always
// token2id, and the last file. French and Hindi use a character tokenizer with only its token2id
// file, and Mandarin has seven files.
TEST(MagpieTokenizerFiles, namesTheFilesOfEachLanguage) {
  struct Case {
    MagpieLanguage language;
    const char* name;
    size_t count;
    const char* last;
  };
  const Case cases[] = {
      {MagpieLanguage::english, "english_phoneme", 2, "english_phoneme_phoneme_dict.json"},
      {MagpieLanguage::spanish, "spanish_phoneme", 2, "spanish_phoneme_phoneme_dict.json"},
      {MagpieLanguage::german, "german_phoneme", 3, "german_phoneme_heteronyms.json"},
      {MagpieLanguage::french, "french_chartokenizer", 1, "french_chartokenizer_token2id.json"},
      {MagpieLanguage::italian, "italian_phoneme", 2, "italian_phoneme_phoneme_dict.json"},
      {MagpieLanguage::vietnamese, "vietnamese_phoneme", 2, "vietnamese_phoneme_phoneme_dict.json"},
      {MagpieLanguage::mandarin, "mandarin_phoneme", 7, "mandarin_jieba_dict.json"},
      {MagpieLanguage::hindi, "hindi_chartokenizer", 1, "hindi_chartokenizer_token2id.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MagpieTokenizerFiles::tokenizerName(c.language), c.name);
    const auto files = MagpieTokenizerFiles::files(c.language);
    ASSERT_EQ(files.size(), c.count);
    EXPECT_EQ(files.front(), std::string(c.name) + "_token2id.json");
    EXPECT_EQ(files.back(), c.last);
  }
  // Index 4 pins one of Mandarin's middle files, which the first and last checks do not cover.
  EXPECT_EQ(MagpieTokenizerFiles::files(MagpieLanguage::mandarin)[4], "mandarin_pypinyin_char_dict.json");
}

}  // namespace
}  // namespace VoxLattice
