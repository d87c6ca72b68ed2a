/*
 * Pins the Mandarin CTC config, the order of both name lists and the folder mapping, both for that
 * config and for a variant with one encoder and a joint network. It then checks the presence rules
 * on written repository folders. Against a local fake hub, it exercises downloading, cache hits,
 * recovery of a damaged folder, the `force` deletion scope and vocabulary parsing. Requests for
 * one decoder file are counted to tell a fetch from a cache hit.
 */
#include "speech/asr-extra/ctc-zh-cn/ParakeetLanguageModels.h"

#include <gtest/gtest.h>

#include <fstream>

#include "speech/asr-extra/ctc-zh-cn/CtcZhCnConfig.h"
#include "speech/asr/AsrModelsError.h"
#include "testing/CtcZhCnModelBuilder.h"
#include "testing/ErrorText.h"
#include "testing/FakeHubEnvironment.h"
#include "testing/FakeModelHub.h"
#include "testing/ScopedEnvironment.h"
#include "testing/TempDir.h"
#include "testing/TextFile.h"

namespace VoxLattice {
namespace {

using voxl::testing::errorText;
using voxl::testing::writeTextFile;

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

const ParakeetLanguageModelConfig& zh() { return CtcZhCnConfig::config(); }

// A transducer-style configuration: one encoder and a joint network.
ParakeetLanguageModelConfig withJoint() {
  // supportsInt8Encoder is false, so chosenEncoder() always returns "Encoder.mlmodelc" here.
  ParakeetLanguageModelConfig config = zh();
  config.supportsInt8Encoder = false;
  config.encoderFp32File = std::nullopt;
  config.encoderFile = "Encoder.mlmodelc";
  config.jointFile = "Joint.mlmodelc";
  return config;
}

TEST(ParakeetLanguageModels, mandarinConfigurationAndNameOrder) {
  EXPECT_EQ(zh().blankId, 7000);
  EXPECT_EQ(zh().repository, Repo::parakeetCtcZhCn);
  EXPECT_EQ(zh().languageLabel, "CTC zh-CN");
  EXPECT_EQ(zh().loggerCategory, "CtcZhCnModels");
  EXPECT_EQ(zh().encoderFp32File, "Encoder-v1-fp32.mlmodelc");

  const std::string p = "Preprocessor.mlmodelc", d = "Decoder.mlmodelc", i8 = "Encoder-v2-int8.mlmodelc",
                    f32 = "Encoder-v1-fp32.mlmodelc";
  // In the download list, the chosen encoder comes third and the other one fourth. In the load
  // list, the encoder comes second.
  EXPECT_EQ(ParakeetLanguageModels::modelNamesToDownload(zh(), false, true), (Names{p, d, f32, i8}));
  EXPECT_EQ(ParakeetLanguageModels::modelNamesToDownload(zh(), true, true), (Names{p, d, i8, f32}));
  EXPECT_EQ(ParakeetLanguageModels::modelNamesToDownload(zh(), true, false), (Names{p, d, i8}));
  EXPECT_EQ(ParakeetLanguageModels::modelNamesToLoad(zh(), true), (Names{p, i8, d}));
  EXPECT_EQ(ParakeetLanguageModels::modelNamesToLoad(zh(), false), (Names{p, f32, d}));
  EXPECT_EQ(ParakeetLanguageModels::modelNamesToLoad(withJoint(), false),
            (Names{p, "Encoder.mlmodelc", d, "Joint.mlmodelc"}));
  EXPECT_EQ(ParakeetLanguageModels::modelNamesToDownload(withJoint(), false, true),
            (Names{p, d, "Encoder.mlmodelc", "Joint.mlmodelc"}));

  const auto configuration = ParakeetLanguageModels::defaultConfiguration();
  EXPECT_EQ(configuration.computeUnits, platform::ml::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
  EXPECT_EQ(ParakeetLanguageModels::defaultCacheDirectory(zh()).filename(), "parakeet-ctc-zh-cn");
  // A trailing slash still resolves to a sibling of "/m/other", not a child of it.
  EXPECT_EQ(ParakeetLanguageModels::repositoryFolder(zh(), "/m/other/"), fs::path("/m/parakeet-ctc-zh-cn"));
}

TEST(ParakeetLanguageModels, presenceRules) {
  voxl::testing::TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> remove;
    bool joint;
    bool exists;
  };
  const Case cases[] = {
      {"complete", {}, false, true},
      {"only the 32-bit encoder", {"Encoder-v2-int8.mlmodelc"}, false, true},
      {"only the 8-bit encoder", {"Encoder-v1-fp32.mlmodelc"}, false, true},
      {"no encoder", {"Encoder-v2-int8.mlmodelc", "Encoder-v1-fp32.mlmodelc"}, false, false},
      {"no vocabulary", {"vocab.json"}, false, false},
      {"no preprocessor", {"Preprocessor.mlmodelc"}, false, false},
      {"no decoder", {"Decoder.mlmodelc"}, false, false},
      {"joint configuration without its joint", {}, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes a fresh repository into its own numbered subfolder, so files removed in one
    // case cannot affect the next.
    const fs::path folder = voxl::testing::writeCtcZhCnRepository(dir.path() / std::to_string(n++));
    for (const auto& name : c.remove) fs::remove_all(folder / name);
    // With nothing removed, the joint variant still expects false.
    EXPECT_EQ(ParakeetLanguageModels::modelsExist(c.joint ? withJoint() : zh(), folder), c.exists);
  }
  // A folder that does not exist is reported as incomplete rather than throwing.
  EXPECT_FALSE(ParakeetLanguageModels::modelsExist(zh(), dir.path() / "missing"));
}

// Tests that may reach the model store talk to a hub on 127.0.0.1 and keep the default
// cache folder inside a temporary folder.
class ParakeetLanguageModelsStore : public ::testing::Test {
 protected:
  // The path under which the source repository is published. fetches() builds its request paths
  // from it.
  static constexpr const char* kRepoId = "Orvellan/parakeet-ctc-0.6b-zh-cn-coreml";

  // Every test starts with a complete model set served by the hub.
  void SetUp() override {
    const fs::path source = voxl::testing::writeCtcZhCnRepository(dir_.path() / "source");
    voxl::testing::publishFolder(hub_, kRepoId, source);
  }

  int fetches(const std::string& file) {
    return hub_.requestCount(std::string("/") + kRepoId + "/resolve/main/" + file);
  }

  voxl::testing::TempDir dir_;
  voxl::testing::FakeModelHub hub_;
  // This is declared after dir_ and hub_, so both exist before it uses them. The data home points
  // inside the temporary folder.
  voxl::testing::FakeHubEnvironment env_{hub_, {{"XDG_DATA_HOME", (dir_.path() / "data").string()}}};
};

TEST_F(ParakeetLanguageModelsStore, downloadsLoadsAndRecoversADamagedFolderOnce) {
  const fs::path folder = ParakeetLanguageModels::download(zh());
  // The default cache folder follows from the data home set in env_.
  EXPECT_EQ(folder, dir_.path() / "data" / "VoxLattice" / "Models" / "parakeet-ctc-zh-cn");
  EXPECT_TRUE(ParakeetLanguageModels::modelsExist(zh(), folder));
  EXPECT_EQ(fetches("Decoder.mlmodelc/coremldata.bin"), 1);

  // Present: nothing is fetched again.
  EXPECT_EQ(ParakeetLanguageModels::download(zh()), folder);
  EXPECT_EQ(fetches("Decoder.mlmodelc/coremldata.bin"), 1);

  // Deleting one file of the decoder damages the folder. The store's recovery inside load()
  // fetches the file again, taking the count from 1 to 2.
  fs::remove(folder / "Decoder.mlmodelc" / "coremldata.bin");
  const auto models = ParakeetLanguageModels::load(zh(), folder, false);
  EXPECT_EQ(fetches("Decoder.mlmodelc/coremldata.bin"), 2);
  EXPECT_TRUE(models.preprocessor && models.encoder && models.decoder);
  EXPECT_FALSE(models.joint);
  EXPECT_EQ(models.blankId, 7000);
  EXPECT_EQ(models.vocabulary.size(), 7000u);
  EXPECT_EQ(models.vocabulary.at(100), voxl::testing::ctcZhCnTokenText(100));
}

// The files land in the sibling repository folder, `force` wipes only that folder, and `mine` with
// keep.txt survives both forced downloads.
TEST_F(ParakeetLanguageModelsStore, touchesOnlyTheRepositoryFolder) {
  const fs::path root = dir_.path() / "models";
  const fs::path mine = root / "mine";
  writeTextFile(mine / "keep.txt", "mine");
  // A caller-named folder beside the repository: the files go to the repository folder,
  // and `force` deletes that folder only.
  const fs::path folder = ParakeetLanguageModels::download(zh(), mine, true, false, true);
  EXPECT_EQ(folder, root / "parakeet-ctc-zh-cn");
  EXPECT_TRUE(fs::exists(mine / "keep.txt"));
  EXPECT_TRUE(ParakeetLanguageModels::modelsExist(zh(), folder));

  writeTextFile(folder / "stale.txt", "old");
  ParakeetLanguageModels::download(zh(), mine, true, false, true);
  EXPECT_FALSE(fs::exists(folder / "stale.txt"));
  EXPECT_TRUE(fs::exists(mine / "keep.txt"));
  // The second forced download fetched everything again, because the whole folder was deleted.
  // That gives 2.
  EXPECT_EQ(fetches("Decoder.mlmodelc/coremldata.bin"), 2);

  const auto models = ParakeetLanguageModels::downloadAndLoad(zh(), mine);
  EXPECT_EQ(models.vocabulary.size(), 7000u);
  // Without `force`, the complete folder is used as is, so the count stays at 2.
  EXPECT_EQ(fetches("Decoder.mlmodelc/coremldata.bin"), 2);
}

TEST_F(ParakeetLanguageModelsStore, vocabularyForms) {
  const fs::path folder = voxl::testing::writeCtcZhCnRepository(dir_.path() / "local");
  const std::string missing = "ASR model 'vocab.json' not found at: " + (folder / "vocab.json").string();
  const std::string unreadable =
      "Failed to load ASR models: Failed to parse vocab.json - expected array or dictionary format";
  struct Case {
    const char* json;  // nullptr: no file
    std::map<std::int64_t, std::string> expected;
    std::string error;
  };
  const Case cases[] = {
      {R"(["a", "b", "c"])", {{0, "a"}, {1, "b"}, {2, "c"}}, ""},
      {R"({"5": "five", "x": "skipped", "-2": "neg"})", {{-2, "neg"}, {5, "five"}}, ""},
      {R"({"+7": "first", "7": "later"})", {{7, "later"}}, ""},
      {"42", {}, unreadable},
      {R"({"1": "a", "2": 3})", {}, unreadable},
      {R"(["a", 1])", {}, unreadable},
      {"not json", {}, unreadable},
      {nullptr, {}, missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json ? c.json : "(none)");
    fs::remove(folder / "vocab.json");
    if (c.json) writeTextFile(folder / "vocab.json", c.json);
    if (c.error.empty()) {
      EXPECT_EQ(ParakeetLanguageModels::load(zh(), folder).vocabulary, c.expected);
    } else {
      EXPECT_EQ(errorText([&] { ParakeetLanguageModels::load(zh(), folder); }), c.error);
    }
  }
  // Every load found its models already in the folder, so the hub saw no request at all.
  EXPECT_EQ(hub_.requestCount(), 0);
}

}  // namespace
}  // namespace VoxLattice
