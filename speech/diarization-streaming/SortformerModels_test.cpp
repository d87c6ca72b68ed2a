/*
 * Exercises SortformerModels against small synthetic models that writeSortformerModel puts into
 * temporary folders. One step is run with and without cache and FIFO rows, under both output
 * naming schemes and with float16 embeddings. The errors for missing outputs and oversized inputs
 * are checked, along with the shape check and compile path at load. Loading through a fake model
 * hub and the CI switch of defaultConfiguration are covered too.
 */
#include "speech/diarization-streaming/SortformerModels.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/ml/MLError.h"
#include "speech/foundation/SortformerError.h"
#include "testing/FakeHubEnvironment.h"
#include "testing/FakeModelHub.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/SortformerModelBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using voxl::testing::SortformerModelSpec;
using voxl::testing::TempDir;
using voxl::testing::writeSortformerModel;

// Chunk frames: a loud band-10 value (speaker 0's range) in every frame.
std::vector<float> loudLowChunk(int frames) {
  // Every band starts at -16, with band 10 raised to 2.0, at 128 values per frame.
  std::vector<float> chunk(static_cast<std::size_t>(frames) * 128, -16.0f);
  for (int f = 0; f < frames; ++f) chunk[static_cast<std::size_t>(f) * 128 + 10] = 2.0f;
  return chunk;
}

TEST(SortformerModels, runsOneStepOverCacheFifoAndChunk) {
  TempDir dir;
  const SortformerConfig& config = SortformerConfig::defaultConfig();
  auto models = SortformerModels::load(config, writeSortformerModel(dir.path(), "Sortformer_v2.1", {}));
  EXPECT_GE(models.compilationDuration(), 0.0);
  // load() got no configuration, so the default of all compute units applies.
  EXPECT_EQ(models.mainModel()->configuration().computeUnits, platform::ml::MLComputeUnits::all);

  // A first chunk of 104 frames, empty FIFO and cache: 13 valid embedding rows, 14 rows
  // of predictions (the zero padding at the end forms the last model frame).
  auto out = models.runMainModel(loudLowChunk(104), 104, {}, 0, {}, 0, config);
  // 104 frames give 13 valid rows, and a 112-frame chunk gives 14, as the later steps check.
  EXPECT_EQ(out.chunkLength, 13);
  // 512 values per row, the last dimension of the model's FIFO and cache inputs.
  ASSERT_EQ(out.chunkEmbeddings.size(), 14u * 512u);
  EXPECT_FLOAT_EQ(out.chunkEmbeddings[0], 2.0f);    // loudest low band
  EXPECT_FLOAT_EQ(out.chunkEmbeddings[1], -16.0f);  // loudest high band
  // 4 values per row, one per speaker.
  ASSERT_EQ(out.predictions.size(), 14u * 4u);
  EXPECT_GT(out.predictions[0], 0.99f);
  EXPECT_LT(out.predictions[1], 0.01f);
  EXPECT_LT(out.predictions[2], 0.01f);

  // Two cache rows and one FIFO row come first, in that order.
  std::vector<float> cache(2 * 512, 0.0f), fifo(512, 0.0f);
  cache[0] = -16.0f;  // cache row 0: speaker 1
  cache[1] = 5.0f;
  fifo[0] = 5.0f;  // FIFO row 0: speaker 0
  fifo[1] = -16.0f;
  out = models.runMainModel(loudLowChunk(112), 112, cache, 2, fifo, 1, config);
  // 2 cache rows, 1 FIFO row and 14 chunk rows at 4 values each make 68 predictions.
  ASSERT_EQ(out.predictions.size(), (2u + 1u + 14u) * 4u);
  EXPECT_LT(out.predictions[0], 0.01f);  // cache row 0
  EXPECT_GT(out.predictions[1], 0.99f);
  // Index 8 starts row 2, the FIFO row, which follows the two cache rows of 4 values each.
  EXPECT_GT(out.predictions[8], 0.99f);  // FIFO row 0
  EXPECT_LT(out.predictions[9], 0.01f);
  EXPECT_EQ(out.chunkLength, 14);
}

TEST(SortformerModels, readsEitherOutputNamesAndFloat16Embeddings) {
  TempDir dir;
  const SortformerConfig& config = SortformerConfig::defaultConfig();
  struct Case {
    const char* name;
    SortformerModelSpec spec;
  };
  const Case cases[] = {
      {"plain", {.outSuffix = false}},
      {"float16", {.float16Embeddings = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes a model under its own name in the same folder. Both must read the same
    // lengths, leading embedding and prediction count.
    auto models = SortformerModels::load(config, writeSortformerModel(dir.path(), c.name, c.spec));
    const auto out = models.runMainModel(loudLowChunk(112), 112, {}, 0, {}, 0, config);
    EXPECT_EQ(out.chunkLength, 14);
    ASSERT_EQ(out.chunkEmbeddings.size(), 14u * 512u);
    EXPECT_FLOAT_EQ(out.chunkEmbeddings[0], 2.0f);
    EXPECT_EQ(out.predictions.size(), 14u * 4u);
  }
}

TEST(SortformerModels, missingOutputsAndOversizedInputsFail) {
  TempDir dir;
  const SortformerConfig& config = SortformerConfig::defaultConfig();
  struct Case {
    const char* omit;
    const char* message;
  };
  const Case cases[] = {
      {"speaker_preds", "Inference failed: Missing speaker_preds or speaker_preds_out"},
      {"chunk_pre_encoder_lengths",
       "Inference failed: Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out"},
      {"chunk_pre_encoder_embs", "Inference failed: Missing chunk_pre_encoder_embs_out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.omit);
    // Each model lacks one output under both of its names, and the step must fail with the message
    // for that output.
    auto models = SortformerModels::load(config, writeSortformerModel(dir.path(), c.omit, {.omitOutput = c.omit}));
    try {
      models.runMainModel(loudLowChunk(112), 112, {}, 0, {}, 0, config);
      ADD_FAILURE() << "no error";
    } catch (const SortformerError& error) {
      EXPECT_EQ(error.kind(), SortformerError::Kind::inferenceFailed);
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }

  // A FIFO longer than the model's input is refused, not cut.
  auto models = SortformerModels::load(config, writeSortformerModel(dir.path(), "Sortformer", {}));
  // 41 rows of 512 values make 20992, one row more than the 40 * 512 = 20480 the FIFO input holds.
  const std::vector<float> longFifo(41 * 512, 0.0f);
  try {
    models.runMainModel(loudLowChunk(112), 112, {}, 0, longFifo, 41, config);
    ADD_FAILURE() << "no error";
  } catch (const SortformerError& error) {
    // The message counts values, not rows.
    EXPECT_EQ(std::string(error.what()), "Invalid state: fifo holds 20992 values, more than the model input's 20480");
  }
}

TEST(SortformerModels, loadChecksShapesAndCompilesGraphFiles) {
  TempDir dir;
  const auto folder = writeSortformerModel(dir.path(), "Sortformer_v2.1", {});
  // A configuration whose FIFO the model cannot take.
  SortformerConfig longerFifo;
  // The model's FIFO input is fixed at 40 rows, so 60 must fail at load.
  longerFifo.fifoLen = 60;
  try {
    SortformerModels::load(longerFifo, folder);
    ADD_FAILURE() << "no error";
  } catch (const SortformerError& error) {
    EXPECT_EQ(error.kind(), SortformerError::Kind::modelLoadFailed);
    EXPECT_EQ(std::string(error.what()),
              "Failed to load Sortformer model: the model's input \"fifo\" does not take the configuration's shape "
              "[1, 60, 512] (expects [1, 40, 512])");
  }
  // A bare graph file is compiled first; the configuration given is honoured.
  auto models = SortformerModels::load(SortformerConfig::defaultConfig(), folder / "model.onnx",
                                       platform::ml::MLModelConfiguration{platform::ml::MLComputeUnits::cpuOnly});
  EXPECT_EQ(models.mainModel()->configuration().computeUnits, platform::ml::MLComputeUnits::cpuOnly);
  // A .mlmodelc path that does not exist is not loaded directly but compiled, and the platform's
  // MLError passes through.
  EXPECT_THROW(SortformerModels::load(SortformerConfig::defaultConfig(), dir.path() / "missing.mlmodelc"),
               platform::ml::MLError);
}

TEST(SortformerModels, loadsThePublishedVariantThroughTheModelCache) {
  voxl::testing::FakeModelHub hub;
  const voxl::testing::FakeHubEnvironment env(hub);
  TempDir built, cache;
  // The hub's repository holds the variant's model folder.
  const auto folder = writeSortformerModel(built.path(), "Sortformer_v2.1", {});
  // Each file of the built model folder is published on the hub under the variant's .mlmodelc
  // name.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    hub.addFile("Orvellan/diar-streaming-sortformer-coreml",
                "Sortformer_v2.1.mlmodelc/" + entry.path().filename().string(), content);
  }
  const SortformerConfig& config = SortformerConfig::fastV2_1();
  int reports = 0;
  auto models = SortformerModels::loadFromHuggingFace(config, cache.path(), platform::ml::MLComputeUnits::cpuOnly,
                                                      [&](const DownloadUtils::DownloadProgress&) { ++reports; });
  EXPECT_GT(reports, 0);
  // The cache layout is <cache>/sortformer/<variant file>.
  EXPECT_TRUE(std::filesystem::exists(cache.path() / "sortformer/Sortformer_v2.1.mlmodelc/model.onnx"));
  EXPECT_EQ(models.mainModel()->configuration().computeUnits, platform::ml::MLComputeUnits::cpuOnly);
  // The downloaded model runs a step in which 112 frames give 14 valid rows.
  EXPECT_EQ(models.runMainModel(loudLowChunk(112), 112, {}, 0, {}, 0, config).chunkLength, 14);

  // A custom configuration names no published model: refused before anything is fetched.
  SortformerConfig custom = config;
  custom.modelVariant = std::nullopt;
  TempDir untouched;
  try {
    SortformerModels::loadFromHuggingFace(custom, untouched.path() / "models");
    ADD_FAILURE() << "no error";
  } catch (const SortformerError& error) {
    EXPECT_EQ(std::string(error.what()), "Failed to load Sortformer model: Unsupported Sortformer configuration");
  }
  // The cache folder was never created, so the refusal came before any file work.
  EXPECT_FALSE(std::filesystem::exists(untouched.path() / "models"));
}

TEST(SortformerModels, defaultConfigurationFollowsTheCiVariable) {
  const char* saved = std::getenv("CI");
  // The prior value is saved so that the test can restore it at the end.
  const std::string savedValue = saved ? saved : "";
  // An empty value still counts as set.
  setenv("CI", "", 1);
  EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, platform::ml::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(SortformerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
  unsetenv("CI");
  EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, platform::ml::MLComputeUnits::all);
  if (saved) setenv("CI", savedValue.c_str(), 1);
}

}  // namespace
}  // namespace VoxLattice
