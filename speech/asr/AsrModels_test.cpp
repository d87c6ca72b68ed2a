/*
 * Tests AsrModels: the per-version table of constants and file names, the compute configurations
 * and default cache folders, and loading, checking and downloading of model folders written by the
 * test builders. ScopedEnv changes one environment variable for a scope, and errorText turns a
 * thrown exception into its message so tests can compare the exact text. The AsrModelsStore
 * fixture serves published folders from a fake hub, which lets download tests fetch files and lets
 * load tests count hub requests. Most tests write a repository folder into a TempDir and then pass
 * AsrModels a path inside that folder or beside it.
 */
#include "speech/asr/AsrModels.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "speech/foundation/ModelNames.h"
#include "testing/FakeHubEnvironment.h"
#include "testing/FakeModelHub.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/ParakeetModelBuilder.h"
#include "testing/TempDir.h"
#include "testing/TextFile.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;
using voxl::testing::ParakeetVersion;

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  // Saves the old value before changing it. A null value unsets the variable, while "" sets it to
  // an empty string, and tests use the two differently.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  // Puts back the saved value, or unsets the variable if it had none. Nested scopes unwind in
  // reverse order, so each one restores what the one before it saw.
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; every use here passes a
  // literal.
  const char* name_;
  // Empty when the variable was unset before, so the destructor unsets it rather than setting it
  // to "".
  std::optional<std::string> old_;
};

using voxl::testing::writeTextFile;

// Returns what() of any std::exception that f throws, or "" when nothing is thrown. A call that
// fails to throw therefore also fails an equality check against an expected message.
template <typename F>
std::string errorText(F&& f) {
  try {
    f();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

// Tests that may reach the model store talk to a hub on 127.0.0.1, never the network.
class AsrModelsStore : public ::testing::Test {
 protected:
  // Serves the files of a local repository folder as the hub repository `repoId`.
  void publish(const std::string& repoId, const fs::path& folder) {
    // Registers every regular file under its path relative to the folder, with forward slashes, so
    // files nested in model folders keep their layout on the hub. Directories themselves are
    // skipped.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      // Reads the whole file in binary mode, so model bytes pass through unchanged.
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      hub_.addFile(repoId, fs::relative(entry.path(), folder).generic_string(), std::move(content));
    }
  }

  voxl::testing::FakeModelHub hub_;
  // Declared after hub_, so it is constructed with a hub that already exists and is destroyed
  // before that hub.
  voxl::testing::FakeHubEnvironment env_{hub_};
};

// Checks every version's constants and file names against one table.
TEST(AsrModelVersion, versionTable) {
  struct Row {
    AsrModelVersion version;
    int blank, layers, hidden;
    bool fused, ctcOnly;
    Repo repository;
    const char* name;
    const char *encoder, *decoder, *joint, *vocabulary;
  };
  // An empty encoder name goes with a fused encoder (tdtCtc110m), and an empty joint name goes
  // with the CTC-only version.
  const Row rows[] = {
      {AsrModelVersion::v2, 1024, 2, 1024, false, false, Repo::parakeetV2, "v2", "Encoder.mlmodelc", "Decoder.mlmodelc",
       "JointDecision.mlmodelc", "parakeet_vocab.json"},
      {AsrModelVersion::v3, 8192, 2, 1024, false, false, Repo::parakeetV3, "v3", "Encoder.mlmodelc", "Decoder.mlmodelc",
       "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
      {AsrModelVersion::tdtCtc110m, 1024, 1, 512, true, false, Repo::parakeetTdtCtc110m, "tdtCtc110m", "",
       "Decoder.mlmodelc", "JointDecision.mlmodelc", "parakeet_vocab.json"},
      // The Chinese CTC names are those of its own file table.
      {AsrModelVersion::ctcZhCn, 7000, 2, 1024, false, true, Repo::parakeetCtcZhCn, "ctcZhCn",
       "Encoder-v2-int8.mlmodelc", "Decoder.mlmodelc", "", "vocab.json"},
      {AsrModelVersion::tdtJa, 3072, 2, 1024, false, false, Repo::parakeetJa, "tdtJa", "Encoder.mlmodelc",
       "Decoderv2.mlmodelc", "Jointerv2.mlmodelc", "vocab.json"},
  };
  for (const Row& r : rows) {
    // Labels any failure with the version's name.
    SCOPED_TRACE(r.name);
    EXPECT_EQ(blankId(r.version), r.blank);
    EXPECT_EQ(decoderLayers(r.version), r.layers);
    EXPECT_EQ(encoderHiddenSize(r.version), r.hidden);
    EXPECT_EQ(hasFusedEncoder(r.version), r.fused);
    EXPECT_EQ(isCtcOnly(r.version), r.ctcOnly);
    EXPECT_EQ(repo(r.version), r.repository);
    EXPECT_EQ(caseName(r.version), r.name);
    // The table gives encoder names at int8 precision; int4 is checked separately below.
    EXPECT_EQ(AsrModels::encoderFileName(r.version, ParakeetEncoderPrecision::int8), r.encoder);
    EXPECT_EQ(AsrModels::decoderFileName(r.version), r.decoder);
    EXPECT_EQ(AsrModels::jointFileName(r.version), r.joint);
    EXPECT_EQ(AsrModels::vocabularyFileName(r.version), r.vocabulary);
  }
  EXPECT_EQ(AsrModels::encoderFileName(AsrModelVersion::v3, ParakeetEncoderPrecision::int4), "EncoderInt4.mlmodelc");
  // requiredFiles must match the ModelNames lists: the v3 list for int4, the Chinese CTC list, and
  // the fused list.
  EXPECT_EQ(AsrModels::requiredFiles(AsrModelVersion::v3, ParakeetEncoderPrecision::int4),
            ModelNames::ASR::requiredModelsV3(ParakeetEncoderPrecision::int4));
  EXPECT_EQ(AsrModels::requiredFiles(AsrModelVersion::ctcZhCn, ParakeetEncoderPrecision::int8),
            ModelNames::CTCZhCn::requiredModels());
  EXPECT_EQ(AsrModels::requiredFiles(AsrModelVersion::tdtCtc110m, ParakeetEncoderPrecision::int8),
            ModelNames::ASR::requiredModelsFused());
}

TEST(AsrModels, configurationsAndDefaultFolders) {
  const auto config = AsrModels::defaultConfiguration();
  // The default configuration uses CPU and Neural Engine and allows low-precision GPU
  // accumulation.
  EXPECT_EQ(config.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(config.allowLowPrecisionAccumulationOnGPU);
  {
    // With CI set (even to "") and false passed, the optimized configuration is CPU only with no
    // low-precision accumulation.
    ScopedEnv ci("CI", "");
    EXPECT_EQ(AsrModels::optimizedConfiguration(false).computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_FALSE(AsrModels::optimizedConfiguration(false).allowLowPrecisionAccumulationOnGPU);
  }
  {
    // With CI unset and true passed, it uses CPU and Neural Engine.
    ScopedEnv ci("CI", nullptr);
    EXPECT_EQ(AsrModels::optimizedConfiguration(true).computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  }
  EXPECT_TRUE(AsrModels::optimizedPredictionOptions().outputBackings.empty());

  // With XDG_DATA_HOME set, the cache is <XDG_DATA_HOME>/VoxLattice/Models/<repository folder>.
  ScopedEnv data("XDG_DATA_HOME", "/data/home");
  EXPECT_EQ(AsrModels::defaultCacheDirectory(AsrModelVersion::v3), "/data/home/VoxLattice/Models/parakeet-tdt-0.6b-v3");
  EXPECT_EQ(AsrModels::defaultCacheDirectory(AsrModelVersion::tdtJa), "/data/home/VoxLattice/Models/parakeet-ja");
  // With it unset, the root falls back to $HOME/.local/share.
  ScopedEnv noData("XDG_DATA_HOME", nullptr);
  ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(AsrModels::defaultCacheDirectory(AsrModelVersion::tdtCtc110m),
            "/home/someone/.local/share/VoxLattice/Models/parakeet-tdt-ctc-110m");
}

// Loads each version, and v3 at both precisions, from a folder written by the repository builder.
TEST(AsrModels, loadsEveryVersionFromItsRepositoryFolder) {
  struct Case {
    ParakeetVersion folder;
    AsrModelVersion version;
    ParakeetEncoderPrecision precision;
    // The number of model files loaded: 4 for the split front end, 3 for the fused model, which
    // has no separate encoder.
    int modelFiles;
  };
  const Case cases[] = {
      {ParakeetVersion::v2, AsrModelVersion::v2, ParakeetEncoderPrecision::int8, 4},
      {ParakeetVersion::v3, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, 4},
      {ParakeetVersion::v3, AsrModelVersion::v3, ParakeetEncoderPrecision::int4, 4},
      {ParakeetVersion::tdtCtc110m, AsrModelVersion::tdtCtc110m, ParakeetEncoderPrecision::int8, 3},
      {ParakeetVersion::tdtJa, AsrModelVersion::tdtJa, ParakeetEncoderPrecision::int8, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(caseName(c.version)) + " " + std::string(rawValue(c.precision)));
    voxl::testing::TempDir dir;
    // The builder writes the int4 encoder only for the int4 case.
    voxl::testing::writeParakeetRepository(
        dir.path(), {.version = c.folder, .int4Encoder = c.precision == ParakeetEncoderPrecision::int4});
    std::vector<AsrModels::LoadProgress> reports;
    // The folder given need not be the repository folder: its sibling is read.
    const AsrModels models = AsrModels::load(dir.path() / "anything", std::nullopt, c.version, c.precision,
                                             [&](const AsrModels::LoadProgress& p) { reports.push_back(p); });
    EXPECT_EQ(models.version, c.version);
    EXPECT_EQ(models.configuration, AsrModels::defaultConfiguration());
    // Every version except the fused tdtCtc110m has a split front end and a separate encoder.
    EXPECT_EQ(models.usesSplitFrontend(), c.version != AsrModelVersion::tdtCtc110m);
    EXPECT_EQ(models.encoder != nullptr, c.version != AsrModelVersion::tdtCtc110m);
    EXPECT_FALSE(models.ctcHead);
    // The vocabulary has exactly blankId entries: v3 has 8192 tokens with ids 0 to 8191, so blank
    // is one past the last token.
    EXPECT_EQ(models.vocabulary.size(), static_cast<std::size_t>(blankId(c.version)));
    // Entry 12 must match the text the builder wrote for that token.
    EXPECT_EQ(models.vocabulary.at(12), voxl::testing::parakeetTokenText(12));
    // The split front end's preprocessor runs on the CPU only.
    EXPECT_EQ(models.preprocessor->configuration().computeUnits,
              c.version == AsrModelVersion::tdtCtc110m ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::cpuOnly);
    // The decoder keeps the default configuration's compute units.
    EXPECT_EQ(models.decoder->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    // The joint is read from the version's own file, e.g. JointDecisionv3.mlmodelc for v3.
    EXPECT_EQ(models.joint->modelURL().filename(), AsrModels::jointFileName(c.version));
    // One complete progress sequence per model file: 0.5, 0.5 (compiling it), 1.0.
    ASSERT_EQ(reports.size(), static_cast<std::size_t>(3 * c.modelFiles));
    // The first report is the downloading phase at 0.5.
    EXPECT_EQ(reports[0].fractionCompleted, 0.5);
    EXPECT_EQ(reports[0].phase.kind, AsrModels::LoadPhase::Kind::downloading);
    // The second report names the first model file, so the preprocessor is loaded first.
    EXPECT_EQ(reports[1].phase.modelName, "Preprocessor.mlmodelc");
    EXPECT_EQ(reports[2].fractionCompleted, 1.0);
    // Each sequence ends at 1.0 with no model name; for v3, 4 files give 12 reports.
    EXPECT_EQ(reports[2].phase.modelName, "");
  }
}

TEST_F(AsrModelsStore, loadFailures) {
  voxl::testing::TempDir dir;
  const auto folder = voxl::testing::writeParakeetRepository(dir.path(), {.version = ParakeetVersion::v3});

  // The CTC-only version is refused with a loadingFailed message that names its dedicated manager.
  EXPECT_EQ(errorText([&] { AsrModels::load(folder, std::nullopt, AsrModelVersion::ctcZhCn); }),
            "Failed to load ASR models: CTC-only model ctcZhCn must be loaded via its dedicated manager class "
            "(e.g., CtcZhCnManager)");
  // The int4 encoder is neither there nor on the hub.
  EXPECT_THROW(AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int4),
               std::exception);
  // The missing int4 encoder makes load query the hub for the v3 repository, which the fixture
  // serves locally.
  EXPECT_GT(hub_.requestCount("/api/models/Orvellan/parakeet-tdt-0.6b-v3-coreml"), 0);
  // With the vocabulary gone, the message is modelNotFound and carries the file's full path.
  fs::remove(folder / "parakeet_vocab.json");
  EXPECT_EQ(errorText([&] { AsrModels::load(folder, std::nullopt, AsrModelVersion::v3); }),
            "ASR model 'parakeet_vocab.json' not found at: " + (folder / "parakeet_vocab.json").string());
  // A model folder that is not a compiled model of this runtime fails the load.
  voxl::testing::writeParakeetVocabulary(folder / "parakeet_vocab.json", 8192);
  // The vocabulary is written back first, with v3's 8192 entries, so the only thing left to fail
  // is the decoder folder without its model file.
  fs::remove(folder / "Decoder.mlmodelc" / "model.onnx");
  EXPECT_THROW(AsrModels::load(folder, std::nullopt, AsrModelVersion::v3), std::exception);

  // The two message formats not reached by a load are checked directly.
  EXPECT_EQ(AsrModelsError::modelCompilationFailed("x").what(),
            std::string("Failed to compile ASR models: x. Try deleting the models and re-downloading."));
  EXPECT_EQ(AsrModelsError::downloadFailed("y").what(), std::string("Failed to download ASR models: y"));
}

TEST_F(AsrModelsStore, ctcHeadIsTakenFromEitherFolderAndNoFolderIsDeleted) {
  // A one-operator model in text form, written into every model folder this test creates.
  const std::string tiny = R"(<ir_version: 8, opset_import: ["" : 17]>
    head (float[1, 4] x) => (float[1, 4] y) { y = Relu(x) })";
  struct Case {
    const char* name;
    bool inOwnFolder, inCtcFolder, damagedOwn;
    bool expectHead;
  };
  // The head is found in the model's own folder or in the vocabulary CTC folder. A damaged own
  // copy falls back to the CTC folder, and a head in neither place leaves it null.
  const Case cases[] = {
      {"own folder", true, false, false, true},
      {"vocabulary CTC folder", false, true, false, true},
      {"damaged own copy, CTC folder", true, true, true, true},
      {"nowhere", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    voxl::testing::TempDir dir;
    const auto folder = voxl::testing::writeParakeetRepository(dir.path(), {.version = ParakeetVersion::tdtCtc110m});
    // The vocabulary subsystem's CTC repository beside it.
    const fs::path ctc = dir.path() / "parakeet-ctc-110m-coreml";
    // These two CTC models are always present and must survive every load untouched.
    voxl::testing::writeModelFolder(ctc, "MelSpectrogram", tiny);
    voxl::testing::writeModelFolder(ctc, "AudioEncoder", tiny);
    if (c.inOwnFolder) voxl::testing::writeModelFolder(folder, "CtcHead", tiny);
    // Removing the model file damages the own copy, so the head can only come from the CTC folder.
    if (c.damagedOwn) fs::remove(folder / "CtcHead.mlmodelc" / "model.onnx");
    if (c.inCtcFolder) voxl::testing::writeModelFolder(ctc, "CtcHead", tiny);

    int sequences = 0;
    const AsrModels models = AsrModels::load(folder, std::nullopt, AsrModelVersion::tdtCtc110m,
                                             ParakeetEncoderPrecision::int8, [&](const AsrModels::LoadProgress& p) {
                                               // Counts completed progress sequences: one per model
                                               // file.
                                               if (p.fractionCompleted == 1.0) ++sequences;
                                             });
    EXPECT_EQ(models.ctcHead != nullptr, c.expectHead);
    EXPECT_FALSE(models.encoder);
    EXPECT_FALSE(models.usesSplitFrontend());
    // Always 3, the fused model's file count, so loading the head adds no progress sequence.
    EXPECT_EQ(sequences, 3);
    EXPECT_TRUE(fs::exists(ctc / "MelSpectrogram.mlmodelc" / "model.onnx"));
    EXPECT_TRUE(fs::exists(ctc / "AudioEncoder.mlmodelc" / "model.onnx"));
    // The CTC folder's head exists afterwards only when the test wrote one; nothing is copied
    // there or deleted from there.
    EXPECT_EQ(fs::exists(ctc / "CtcHead.mlmodelc"), c.inCtcFolder);
    EXPECT_EQ(hub_.requestCount(), 0);  // the CTC repository is never fetched for a head
  }
}

// The vocabulary file may be a JSON array or an object keyed by token id, and each way it can fail
// has its own message.
TEST(AsrModels, vocabularyShapes) {
  voxl::testing::TempDir dir;
  const fs::path folder = dir.path() / "parakeet-tdt-0.6b-v3";
  const fs::path file = folder / "parakeet_vocab.json";
  auto load = [&] { return AsrModels::loadVocabulary(folder, AsrModelVersion::v3); };

  // Array form: an entry's index is its token id.
  voxl::testing::writeParakeetVocabulary(file, 8192);
  auto array = load();
  EXPECT_EQ(array.size(), 8192u);
  EXPECT_EQ(array.at(8191), voxl::testing::parakeetTokenText(8191));

  // Object form: integer keys are kept, including "+5" as 5 and "-1" as -1. Non-numeric keys, keys
  // out of int range, fractional keys and empty keys are dropped.
  writeTextFile(file, R"({"0": "a", "+5": "b", "-1": "c", "abc": "d", "99999999999": "e", "1.5": "f", "": "g"})");
  EXPECT_EQ(load(), (AsrModels::Vocabulary{{0, "a"}, {5, "b"}, {-1, "c"}}));

  struct Bad {
    const char* json;
    const char* message;
  };
  // Values that are not strings give "unexpected format". Input that cannot be parsed (a top-level
  // string, truncated JSON, a byte that is not valid UTF-8) gives "parsing failed".
  const Bad bad[] = {
      {R"({"0": 1, "1": "b"})", "Failed to load ASR models: Vocabulary file has unexpected format"},
      {R"(["a", 2])", "Failed to load ASR models: Vocabulary file has unexpected format"},
      {R"("just text")", "Failed to load ASR models: Vocabulary parsing failed"},
      {R"(["a", )", "Failed to load ASR models: Vocabulary parsing failed"},
      {"[\"\xff\"]", "Failed to load ASR models: Vocabulary parsing failed"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.json);
    writeTextFile(file, b.json);
    EXPECT_EQ(errorText(load), b.message);
  }

  // The Japanese model reads "vocab.json" from its own folder.
  writeTextFile(dir.path() / "parakeet-ja" / "vocab.json", R"(["x", "y"])");
  // Given a path under "elsewhere", the Japanese version still reads vocab.json from the sibling
  // parakeet-ja folder.
  EXPECT_EQ(AsrModels::loadVocabulary(dir.path() / "elsewhere", AsrModelVersion::tdtJa).at(1), "y");
}

TEST(AsrModels, modelsExistChecksTheVersionsFilesAndInfersTheVersion) {
  voxl::testing::TempDir dir;
  voxl::testing::writeParakeetRepository(dir.path(), {.version = ParakeetVersion::tdtCtc110m});
  // The folder named after the fused repository holds its files, so the check succeeds.
  EXPECT_TRUE(AsrModels::modelsExist(dir.path() / "parakeet-tdt-ctc-110m", AsrModelVersion::tdtCtc110m));
  EXPECT_FALSE(AsrModels::modelsExist(dir.path() / "x", AsrModelVersion::v3));
  // Inferred from the path: the fused model wins over v2 when both names occur.
  EXPECT_TRUE(AsrModels::modelsExist(dir.path() / "Parakeet-TDT-CTC-110m-and-parakeet-tdt-0.6b-v2"));
  // The folder name implies v2, but no v2 files were written.
  EXPECT_FALSE(AsrModels::modelsExist(dir.path() / "parakeet-tdt-0.6b-v2"));
  // No known name: v3 with the int8 encoder.
  EXPECT_FALSE(AsrModels::modelsExist(dir.path() / "models"));
  voxl::testing::writeParakeetRepository(dir.path(), {.version = ParakeetVersion::v3});
  // Once the v3 repository exists beside "models", the inferred v3 check passes.
  EXPECT_TRUE(AsrModels::modelsExist(dir.path() / "models"));
  // Fails because the builder wrote only the int8 encoder.
  EXPECT_FALSE(AsrModels::modelsExist(dir.path() / "models", AsrModelVersion::v3, ParakeetEncoderPrecision::int4));
  fs::remove(dir.path() / "parakeet-tdt-0.6b-v3" / "parakeet_vocab.json");
  // A missing vocabulary is enough to make the check fail.
  EXPECT_FALSE(AsrModels::modelsExist(dir.path() / "models"));

  // The Chinese CTC set is found under its own file names.
  const fs::path zh = dir.path() / "parakeet-ctc-zh-cn";
  // Empty folders under the required names plus "[]" pass the check, so modelsExist tests
  // presence, not content.
  for (const auto& name : ModelNames::CTCZhCn::requiredModels()) fs::create_directories(zh / name);
  writeTextFile(zh / "vocab.json", "[]");
  EXPECT_TRUE(AsrModels::modelsExist(zh, AsrModelVersion::ctcZhCn));
}

TEST_F(AsrModelsStore, downloadReturnsAtOnceWhenCompleteAndForceDeletesOnlyTheRepositoryFolder) {
  voxl::testing::TempDir dir;
  const fs::path repository = voxl::testing::writeParakeetRepository(dir.path(), {.version = ParakeetVersion::v3});
  int reports = 0;
  auto count = [&](const AsrModels::LoadProgress&) { ++reports; };
  // A complete repository is returned at once, with no progress reports and no fetch.
  EXPECT_EQ(AsrModels::download(repository, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, count),
            repository);
  EXPECT_EQ(reports, 0);
  platform::ml::MLModelConfiguration gpu;
  gpu.computeUnits = MLComputeUnits::cpuAndGPU;
  // Encoder and joint take the given GPU configuration, but the split front end's preprocessor
  // stays on the CPU.
  const AsrModels models = AsrModels::downloadAndLoad(repository, gpu, AsrModelVersion::v3);
  EXPECT_EQ(models.configuration, gpu);
  EXPECT_EQ(models.encoder->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
  EXPECT_EQ(models.joint->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
  EXPECT_EQ(models.preprocessor->configuration().computeUnits, MLComputeUnits::cpuOnly);

  // The CTC-only version is refused with a downloadFailed message.
  EXPECT_EQ(errorText([&] { AsrModels::download(repository, false, AsrModelVersion::ctcZhCn); }),
            "Failed to download ASR models: CTC-only model ctcZhCn must be downloaded via its dedicated model "
            "class (e.g., CtcZhCnModels)");

  // A target beside the repository folder (here a folder holding other models) is kept;
  // the repository folder is deleted and fetched again.
  voxl::testing::TempDir published;
  // Puts an intact v3 repository on the fake hub for the forced refetch below.
  publish("Orvellan/parakeet-tdt-0.6b-v3-coreml",
          voxl::testing::writeParakeetRepository(published.path(), {.version = ParakeetVersion::v3}));
  fs::remove(repository / "JointDecisionv3.mlmodelc" / "model.onnx");  // damaged, so a refetch shows
  const fs::path other = dir.path() / "models";
  writeTextFile(other / "keep.txt", "other models");
  // force is true with a target beside the repository: the target and its keep.txt survive, and
  // the repository folder is fetched again.
  EXPECT_EQ(AsrModels::download(other, true, AsrModelVersion::v3), other);
  EXPECT_TRUE(fs::exists(other / "keep.txt"));
  EXPECT_TRUE(fs::exists(repository / "JointDecisionv3.mlmodelc" / "model.onnx"));
  // The refetched repository is then found through the sibling "models" path.
  EXPECT_TRUE(AsrModels::load(other, std::nullopt, AsrModelVersion::v3).joint);
}

TEST_F(AsrModelsStore, downloadFetchesTheVersionsFilesFromTheHub) {
  voxl::testing::TempDir published;
  const auto source = voxl::testing::writeParakeetRepository(published.path(), {.version = ParakeetVersion::v3});
  // Adds an int4 encoder to the published repository so the int4 set can be fetched.
  voxl::testing::writeParakeetEncoder(source, "EncoderInt4", 1024);
  publish("Orvellan/parakeet-tdt-0.6b-v3-coreml", source);

  voxl::testing::TempDir dir;
  const fs::path target = dir.path() / "parakeet-tdt-0.6b-v3";
  int sequences = 0;
  EXPECT_EQ(AsrModels::download(target, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int4,
                                [&](const AsrModels::LoadProgress& p) {
                                  if (p.fractionCompleted == 1.0) ++sequences;
                                }),
            target);
  // One completed progress sequence per fetched model file.
  EXPECT_EQ(sequences, 4);
  EXPECT_TRUE(AsrModels::modelsExist(target, AsrModelVersion::v3, ParakeetEncoderPrecision::int4));
  // The int4 variant's set: the int8 encoder is not fetched.
  EXPECT_FALSE(fs::exists(target / "Encoder.mlmodelc"));
  const AsrModels models = AsrModels::load(target, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int4);
  // The int4 set loads its encoder from EncoderInt4.mlmodelc.
  EXPECT_EQ(models.encoder->modelURL().filename(), "EncoderInt4.mlmodelc");
  EXPECT_EQ(models.vocabulary.size(), 8192u);
}

TEST(AsrModels, isModelValidLoadsEveryModelOfTheDefaultFolder) {
  voxl::testing::TempDir dir;
  // Points the default folder at the temp dir: <dir>/VoxLattice/Models/<repository folder>.
  ScopedEnv data("XDG_DATA_HOME", dir.path().c_str());
  const fs::path root = dir.path() / "VoxLattice" / "Models";
  EXPECT_FALSE(AsrModels::isModelValid(AsrModelVersion::v3));
  const fs::path repository = voxl::testing::writeParakeetRepository(root, {.version = ParakeetVersion::v3});
  EXPECT_TRUE(AsrModels::isModelValid(AsrModelVersion::v3));
  // Both cache loaders read the same default folder that isModelValid checks.
  EXPECT_TRUE(AsrModels::loadFromCache(std::nullopt, AsrModelVersion::v3).joint);
  EXPECT_TRUE(AsrModels::loadWithAutoRecovery().decoder);
  // A damaged joint makes the model invalid even though its folder still exists, so validity means
  // the models actually load.
  fs::remove(repository / "JointDecisionv3.mlmodelc" / "model.onnx");
  EXPECT_FALSE(AsrModels::isModelValid(AsrModelVersion::v3));
  fs::remove(repository / "parakeet_vocab.json");
  EXPECT_FALSE(AsrModels::isModelValid(AsrModelVersion::v3));
}

}  // namespace
}  // namespace VoxLattice
