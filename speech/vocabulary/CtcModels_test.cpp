/*
 * Tests the variant mappings, default settings and the loading, vocabulary, existence and store
 * behavior of CtcModels. Most tests write a companion folder into a temporary directory with
 * writeCtcCompanionFolder and then damage or copy parts of it. The CtcModelsStore fixture serves
 * that same folder from a fake hub as the 110M repository. This lets download, load and
 * downloadAndLoad run through the model store, with the hub's request count showing whether
 * anything was fetched.
 */
#include "speech/vocabulary/CtcModels.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "speech/foundation/ModelNames.h"
#include "testing/CtcModelBuilder.h"
#include "testing/FakeHubEnvironment.h"
#include "testing/FakeModelHub.h"
#include "testing/ScopedEnvironment.h"
#include "testing/TempDir.h"
#include "testing/TextFile.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using voxl::testing::writeCtcCompanionFolder;

using voxl::testing::writeTextFile;

TEST(CtcModelVariant, casesAndRawValues) {
  ASSERT_EQ(allCtcModelVariants.size(), 2u);
  EXPECT_EQ(allCtcModelVariants[0], CtcModelVariant::ctc110m);
  EXPECT_EQ(allCtcModelVariants[1], CtcModelVariant::ctc06b);
  EXPECT_EQ(rawValue(CtcModelVariant::ctc110m), "ctc110m");
  EXPECT_EQ(displayName(CtcModelVariant::ctc110m), "Parakeet CTC 110M (hybrid)");
  EXPECT_EQ(displayName(CtcModelVariant::ctc06b), "Parakeet CTC 0.6B (pure)");
  EXPECT_EQ(folderName(repo(CtcModelVariant::ctc110m)), "parakeet-ctc-110m-coreml");
  EXPECT_EQ(folderName(repo(CtcModelVariant::ctc06b)), "parakeet-ctc-0.6b-coreml");
  EXPECT_EQ(ctcModelVariantFromRawValue("ctc06b"), CtcModelVariant::ctc06b);
  // Upper case, mixed case, empty text and a trailing space must each fail, because parsing is an
  // exact case-sensitive match.
  for (const char* bad : {"CTC110M", "Ctc06b", "", "ctc110m "}) EXPECT_FALSE(ctcModelVariantFromRawValue(bad)) << bad;
}

TEST(CtcModels, defaultsAndCacheDirectory) {
  // With XDG_DATA_HOME at "/data/home", each variant's cache folder is
  // "/data/home/VoxLattice/Models/<folderName>".
  voxl::testing::ScopedEnvironment env({{"XDG_DATA_HOME", "/data/home"}});
  EXPECT_EQ(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m),
            fs::path("/data/home/VoxLattice/Models/parakeet-ctc-110m-coreml"));
  EXPECT_EQ(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc06b),
            fs::path("/data/home/VoxLattice/Models/parakeet-ctc-0.6b-coreml"));
  const auto config = CtcModels::defaultConfiguration();
  EXPECT_EQ(config.computeUnits, platform::ml::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(config.allowLowPrecisionAccumulationOnGPU);
}

TEST(CtcModels, loadDirectLoadsBothStagesAndTheTokenTable) {
  voxl::testing::TempDir dir;
  const fs::path folder = writeCtcCompanionFolder(dir.path() / "companions" / "ctc");
  const CtcModels models = CtcModels::loadDirect(folder, CtcModelVariant::ctc06b);
  ASSERT_TRUE(models.melSpectrogram && models.encoder);
  EXPECT_TRUE(models.melSpectrogram->modelDescription().inputDescriptionsByName().contains("audio"));
  EXPECT_TRUE(models.encoder->modelDescription().outputDescriptionsByName().contains("ctc_head_raw_output"));
  EXPECT_EQ(models.vocabulary.size(), 1024u);
  // Id 0 maps to the bare word-start mark U+2581, written here as its UTF-8 bytes.
  EXPECT_EQ(models.vocabulary.at(0), "\xE2\x96\x81");
  EXPECT_EQ(models.vocabulary.at(26), "z");
  EXPECT_EQ(models.variant, CtcModelVariant::ctc06b);
  EXPECT_EQ(models.configuration, CtcModels::defaultConfiguration());

  // A copy shares the loaded models instead of reloading them: both encoder pointers are the same
  // object.
  const CtcModels copy = models;
  EXPECT_EQ(copy.encoder.get(), models.encoder.get());
}

TEST(CtcModels, loadDirectReportsTheFirstMissingEntry) {
  voxl::testing::TempDir dir;
  const fs::path full = writeCtcCompanionFolder(dir.path() / "full");
  struct Case {
    std::vector<std::string> present;
    std::string missing;
  };
  // Each case copies only the listed entries from a full folder; the empty case shows that the mel
  // stage is checked first.
  const Case cases[] = {
      {{}, "MelSpectrogram"},
      {{"AudioEncoder.mlmodelc", "vocab.json"}, "MelSpectrogram"},
      {{"MelSpectrogram.mlmodelc", "vocab.json"}, "AudioEncoder"},
      {{"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}, "vocab.json"},
  };
  int index = 0;
  for (const Case& c : cases) {
    const fs::path folder = dir.path() / ("case" + std::to_string(index++));
    fs::create_directories(folder);
    for (const auto& name : c.present) fs::copy(full / name, folder / name, fs::copy_options::recursive);
    // Model stages appear in the expected path with the ".mlmodelc" suffix, while the error's
    // detail is the bare stage name; vocab.json appears as is in both.
    const std::string entry = c.missing == "vocab.json" ? c.missing : c.missing + ".mlmodelc";
    try {
      CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
      ADD_FAILURE() << "no error for missing " << c.missing;
    } catch (const AsrModelsError& error) {
      EXPECT_EQ(error.kind(), AsrModelsError::Kind::modelNotFound);
      EXPECT_EQ(error.detail(), c.missing);
      EXPECT_EQ(std::string(error.what()), "ASR model '" + c.missing + "' not found at: " + (folder / entry).string());
    }
  }
}

TEST(CtcModels, aModelThatDoesNotLoadFailsAfterTheCompileAttempt) {
  voxl::testing::TempDir dir;
  const fs::path folder = writeCtcCompanionFolder(dir.path() / "ctc");
  fs::remove_all(folder / "AudioEncoder.mlmodelc");
  // The folder exists, so the presence check passes; the junk content must make both the direct
  // load and the compile attempt fail.
  writeTextFile(folder / "AudioEncoder.mlmodelc" / "coremldata.bin", "not a model");
  EXPECT_ANY_THROW(CtcModels::loadDirect(folder, CtcModelVariant::ctc110m));
}

TEST(CtcModels, vocabularyFileRules) {
  voxl::testing::TempDir dir;
  struct Case {
    const char* name;
    std::string json;
    std::map<std::int64_t, std::string> expected;
    const char* error;  // "" when it loads; else "parse" or "shape"
  };
  // Keys such as "+2" and "-1" are accepted with their sign, while "x", padded keys, "+-1" and a
  // value past the 64-bit range are skipped.
  const Case cases[] = {
      {"names that are not decimal integers are skipped",
       R"({"0": "<unk>", "x": "a", "+2": "b", " 3": "c", "4 ": "d"})",
       {{0, "<unk>"}, {2, "b"}},
       ""},
      {"signs and the 64-bit range",
       R"({"-1": "m", "9223372036854775807": "max", "9223372036854775808": "over", "+-1": "x"})",
       {{-1, "m"}, {9223372036854775807, "max"}},
       ""},
      {"empty object", "{}", {}, ""},
      {"an array is the wrong shape", R"(["a", "b"])", {}, "shape"},
      {"a numeric value is the wrong shape", R"({"0": "a", "1": 7})", {}, "shape"},
      {"not JSON", "{\"0\": ", {}, "parse"},
      {"a bare string at the top", R"("tokens")", {}, "parse"},
      {"a bare number at the top", "12", {}, "parse"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir.path() / std::to_string(index++);
    writeTextFile(folder / "vocab.json", c.json);
    if (std::string(c.error).empty()) {
      const auto table = CtcModels::loadVocabulary(folder);
      // Copied into a std::map so the comparison does not depend on unordered_map iteration order.
      const std::map<std::int64_t, std::string> sorted(table.begin(), table.end());
      EXPECT_EQ(sorted, c.expected);
    } else if (std::string(c.error) == "parse") {
      EXPECT_THROW(CtcModels::loadVocabulary(folder), nlohmann::json::parse_error);
    } else {
      try {
        CtcModels::loadVocabulary(folder);
        ADD_FAILURE() << "loaded";
      } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.kind(), AsrModelsError::Kind::loadingFailed);
        EXPECT_NE(std::string(error.what()).find((folder / "vocab.json").string()), std::string::npos);
      }
    }
  }
}

// A folder where the file belongs is reported with the file's name, not as a parse error.
TEST(CtcModels, vocabularyThatIsNoFileNamesTheFile) {
  voxl::testing::TempDir dir;
  // A folder named vocab.json passes the existence check, so the failure comes from the file
  // reader and keeps its message.
  fs::create_directories(dir.path() / "vocab.json");
  try {
    CtcModels::loadVocabulary(dir.path());
    FAIL() << "loaded";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "Cannot read CTC vocabulary file: " + (dir.path() / "vocab.json").string() + " is a folder, not a file");
  }
}

TEST(CtcModels, modelsExistNeedsAllThreeEntries) {
  voxl::testing::TempDir dir;
  const fs::path folder = writeCtcCompanionFolder(dir.path() / "ctc");
  EXPECT_TRUE(CtcModels::modelsExist(folder));
  for (const char* entry : {"vocab.json", "AudioEncoder.mlmodelc", "MelSpectrogram.mlmodelc"}) {
    // Removals accumulate, so after the first pass more than one entry may be missing.
    fs::remove_all(folder / entry);
    EXPECT_FALSE(CtcModels::modelsExist(folder)) << entry;
  }
  // Existence only: empty entries of the right names count.
  fs::create_directories(folder / "MelSpectrogram.mlmodelc");
  fs::create_directories(folder / "AudioEncoder.mlmodelc");
  // An empty vocab.json counts, because modelsExist never opens the files.
  writeTextFile(folder / "vocab.json", "");
  EXPECT_TRUE(CtcModels::modelsExist(folder));
}

// The model store talks to a hub on 127.0.0.1 that serves the small companion folder as the
// 110M repository.
class CtcModelsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every regular file of a freshly written companion folder is served under the 110M
    // repository's remote path, keyed by its path relative to that folder with forward slashes.
    const fs::path source = writeCtcCompanionFolder(dir_.path() / "source");
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      hub_.addFile(std::string(remotePath(Repo::parakeetCtc110m)), fs::relative(entry.path(), source).generic_string(),
                   std::move(content));
    }
    root_ = dir_.path() / "models";
    // target_ carries the repository's folder name, so the store's own folder and the caller's
    // folder are the same.
    target_ = root_ / "parakeet-ctc-110m-coreml";
  }

  voxl::testing::TempDir dir_;
  voxl::testing::FakeModelHub hub_;
  voxl::testing::FakeHubEnvironment env_{hub_};
  fs::path root_, target_;
};

TEST_F(CtcModelsStore, downloadFetchesThenLoadReadsTheFolder) {
  // download returns the folder it was given and fills it by requesting files from the hub.
  EXPECT_EQ(CtcModels::download(target_, CtcModelVariant::ctc110m), target_);
  EXPECT_TRUE(CtcModels::modelsExist(target_));
  EXPECT_GT(hub_.requestCount(), 0);

  hub_.clearRequests();
  const CtcModels models = CtcModels::downloadAndLoad(target_, CtcModelVariant::ctc110m);
  // downloadAndLoad calls download without force, and the complete folder is returned early; the
  // store called by load then asks the hub nothing.
  EXPECT_EQ(hub_.requestCount(), 0);  // already complete: the hub is not asked
  ASSERT_TRUE(models.melSpectrogram && models.encoder);
  EXPECT_EQ(models.vocabulary.size(), 1024u);
  EXPECT_EQ(models.variant, CtcModelVariant::ctc110m);
}

TEST_F(CtcModelsStore, forcedDownloadReplacesOnlyTheStoreFolder) {
  CtcModels::download(target_, CtcModelVariant::ctc110m);
  writeTextFile(target_ / "stale.txt", "old");
  hub_.clearRequests();
  // Force deletes the whole store folder, so the extra stale.txt disappears while the models are
  // fetched again.
  CtcModels::download(target_, CtcModelVariant::ctc110m, true);
  EXPECT_GT(hub_.requestCount(), 0);
  EXPECT_FALSE(fs::exists(target_ / "stale.txt"));
  EXPECT_TRUE(CtcModels::modelsExist(target_));

  // A folder of the caller's own beside the store folder is never deleted.
  const fs::path mine = root_ / "my-notes";
  writeTextFile(mine / "keep.txt", "mine");
  // The caller's folder sits beside the store folder, so force removes and refetches
  // root_/parakeet-ctc-110m-coreml and leaves my-notes untouched.
  CtcModels::download(mine, CtcModelVariant::ctc110m, true);
  EXPECT_TRUE(fs::exists(mine / "keep.txt"));
  EXPECT_TRUE(CtcModels::modelsExist(target_));
}

TEST_F(CtcModelsStore, loadFailuresPassThrough) {
  // No vocab.json in the folder that load reads.
  CtcModels::download(target_, CtcModelVariant::ctc110m);
  // The store fetches only the two model files, so the missing vocabulary surfaces as
  // loadVocabulary's modelNotFound with detail "vocab.json".
  fs::remove(target_ / "vocab.json");
  try {
    CtcModels::load(target_, CtcModelVariant::ctc110m);
    ADD_FAILURE() << "loaded";
  } catch (const AsrModelsError& error) {
    EXPECT_EQ(error.detail(), "vocab.json");
  }
  // The hub lacks a model: the store's error.
  fs::remove_all(target_);
  // With the local folder gone and both encoder files missing from the hub, the store cannot
  // complete the repository and its error passes through load.
  hub_.removeFile(std::string(remotePath(Repo::parakeetCtc110m)), "AudioEncoder.mlmodelc/model.onnx");
  hub_.removeFile(std::string(remotePath(Repo::parakeetCtc110m)), "AudioEncoder.mlmodelc/coremldata.bin");
  EXPECT_ANY_THROW(CtcModels::load(target_, CtcModelVariant::ctc110m));
}

}  // namespace
}  // namespace VoxLattice
