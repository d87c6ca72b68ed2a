/*
 * Checks the bundle loader against generated test bundles and a fake model hub. It covers the
 * embedding file's header and size checks and its row lookup, one-time compilation of a packaged
 * encoder, the error reported for each missing or malformed part, and the folder that downloads
 * land in. Files are written into temporary folders. The download test points the default cache
 * directory into one of them through an environment variable.
 */
#include "speech/asr-extra/qwen3/Qwen3AsrModels.h"

#include <gtest/gtest.h>

#include <fstream>

#include "speech/asr-extra/qwen3/Qwen3AsrError.h"
#include "testing/ErrorText.h"
#include "testing/FakeHubEnvironment.h"
#include "testing/FakeModelHub.h"
#include "testing/Qwen3ModelBuilder.h"
#include "testing/ScopedEnvironment.h"
#include "testing/TempDir.h"
#include "testing/TextFile.h"

namespace VoxLattice {
namespace {

using voxl::testing::errorText;
using voxl::testing::writeTextFile;

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;

TEST(EmbeddingWeights, checksAndRows) {
  voxl::testing::TempDir dir;
  const fs::path file = dir.path() / "e.bin";
  // The header and size checks, on small files where the size is what fails.
  struct Case {
    std::string bytes;
    std::string error;
  };
  const std::string goodHeader("\x80\x51\x02\x00\x00\x04\x00\x00", 8);  // 151936, 1024
  // Each case is a file that must be rejected, paired with the exception message expected. The
  // fourth case is 8 + 92 = 100 bytes, against an expected 311164936, which is the 8-byte header
  // plus 151936 × 1024 values at 2 bytes each.
  const Case cases[] = {
      {std::string(7, '\0'), "Invalid vocabulary file"},
      {std::string("\x00\x04\x00\x00\x00\x04\x00\x00", 8),
       "Generation failed: Embedding vocab size 1024 != config 151936"},
      {std::string("\x80\x51\x02\x00\x00\x02\x00\x00", 8),
       "Generation failed: Embedding hidden size 512 != config 1024"},
      {goodHeader + std::string(92, '\0'),
       "Generation failed: Embedding file size mismatch: expected 311164936, got 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    writeTextFile(file, c.bytes);
    EXPECT_EQ(errorText([&] { EmbeddingWeights weights(file); }), c.error);
  }
  // A single byte beyond a full-size table is also rejected, so the size must match exactly and
  // not merely be large enough.
  voxl::testing::writeQwen3Embeddings(file, {}, 151936, 1024, 1);
  EXPECT_EQ(errorText([&] { EmbeddingWeights weights(file); }),
            "Generation failed: Embedding file size mismatch: expected 311164936, got 311164937");

  std::vector<float> five(1024, 0.0f), last(1024, 0.0f);
  five[0] = 1.5f;
  five[1023] = -2.0f;
  last[7] = 0.25f;
  // Only rows 5 and 151935 are written with values, so every other row reads back as zeros.
  voxl::testing::writeQwen3Embeddings(file, {{5, five}, {151935, last}});
  const EmbeddingWeights weights(file);
  EXPECT_EQ(weights.vocabSize(), 151936);
  EXPECT_EQ(weights.hiddenSize(), 1024);
  EXPECT_EQ(weights.embedding(5), five);
  EXPECT_EQ(weights.embedding(151935), last);
  EXPECT_EQ(weights.embedding(6), std::vector<float>(1024, 0.0f));
  // Ids out of range on either side give a zero row instead of throwing.
  for (std::int64_t id : {-1, 151936}) EXPECT_EQ(weights.embedding(id), std::vector<float>(1024, 0.0f)) << id;
  const std::vector<std::int32_t> ids = {151935, 5};
  // Rows come back in the order of the ids given, so the second row belongs to id 5.
  const auto rows = weights.embeddings(ids);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], five);
}

TEST(Qwen3AsrModels, loadsAndCompilesAPackageOnce) {
  voxl::testing::TempDir dir;
  voxl::testing::writeQwen3Bundle(dir.path(), {.encoderAsPackage = true});
  // The encoder arrives only as a package, so the bundle does not count as complete until load has
  // compiled it.
  EXPECT_FALSE(Qwen3AsrModels::modelsExist(dir.path()));
  const auto models = Qwen3AsrModels::load(dir.path(), MLComputeUnits::cpuOnly);
  const fs::path compiled = dir.path() / "qwen3_asr_audio_encoder_v2.mlmodelc";
  ASSERT_TRUE(fs::is_directory(compiled));
  EXPECT_TRUE(Qwen3AsrModels::modelsExist(dir.path()));
  EXPECT_EQ(models.vocabulary.at(151704), "<asr_text>");
  EXPECT_EQ(models.vocabulary.at(7), voxl::testing::qwen3TokenText(7));
  EXPECT_EQ(models.embeddingWeights->vocabSize(), 151936);
  EXPECT_FALSE(models.decoderStateful->modelDescription().stateDescriptions().empty());
  // A second load uses the compiled model as it is.
  writeTextFile(compiled / "marker", "kept");
  Qwen3AsrModels::load(dir.path(), MLComputeUnits::cpuOnly);
  EXPECT_TRUE(fs::exists(compiled / "marker"));
}

TEST(Qwen3AsrModels, missingPartsAndBadVocabularies) {
  voxl::testing::TempDir dir;
  voxl::testing::writeQwen3Bundle(dir.path());
  const auto load = [&] { Qwen3AsrModels::load(dir.path(), MLComputeUnits::cpuOnly); };
  // An array, a string id and a fractional id each fail the vocabulary checks with the same
  // message.
  for (const char* json : {"[\"a\"]", "{\"a\": \"1\"}", "{\"a\": 1.5}"}) {
    SCOPED_TRACE(json);
    writeTextFile(dir.path() / "vocab.json", json);
    EXPECT_EQ(errorText(load), "Invalid vocabulary file");
  }
  // Parts are removed in reverse of load order, so each load reports the part that was just
  // removed. The decoder is named without its extension because loadModel reports the base name.
  fs::remove(dir.path() / "vocab.json");
  EXPECT_EQ(errorText(load), "Qwen3-ASR model not found: vocab.json");
  fs::remove(dir.path() / "qwen3_asr_embeddings.bin");
  EXPECT_EQ(errorText(load), "Qwen3-ASR model not found: qwen3_asr_embeddings.bin");
  fs::remove_all(dir.path() / "qwen3_asr_decoder_stateful.mlmodelc");
  EXPECT_EQ(errorText(load), "Qwen3-ASR model not found: qwen3_asr_decoder_stateful");
}

TEST(Qwen3AsrModels, downloadsIntoTheFolderItReturns) {
  voxl::testing::TempDir dir;
  voxl::testing::FakeModelHub hub;
  // XDG_DATA_HOME decides where the default cache directory resolves, as the expected path below
  // shows.
  voxl::testing::FakeHubEnvironment env{hub, {{"XDG_DATA_HOME", (dir.path() / "data").string()}}};
  // The hub's copy: small stand-ins (a download checks presence, not content).
  for (const char* file :
       {"qwen3_asr_audio_encoder_v2.mlmodelc/coremldata.bin", "qwen3_asr_decoder_stateful.mlmodelc/coremldata.bin",
        "qwen3_asr_embeddings.bin", "vocab.json"})
    hub.addFile("Orvellan/qwen3-asr-0.6b-coreml", std::string("f32/") + file, "x");

  const fs::path defaultFolder = Qwen3AsrModels::download(Qwen3AsrVariant::f32);
  EXPECT_EQ(defaultFolder, dir.path() / "data" / "VoxLattice" / "Models" / "qwen3-asr-0.6b" / "f32");
  EXPECT_TRUE(Qwen3AsrModels::modelsExist(defaultFolder));
  const int fetched = hub.requestCount();

  // Present: returned without asking the hub.
  EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::f32), defaultFolder);
  // The request count taken after the first download stays unchanged, so the second call made no
  // hub requests.
  EXPECT_EQ(hub.requestCount(), fetched);

  // A named folder, forced: emptied, then filled itself.
  const fs::path mine = dir.path() / "mine";
  // This stale file must vanish, which proves that force empties the named folder before filling
  // it.
  writeTextFile(mine / "stale.txt", "old");
  EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::f32, mine, true), mine);
  EXPECT_FALSE(fs::exists(mine / "stale.txt"));
  EXPECT_TRUE(Qwen3AsrModels::modelsExist(mine));
  EXPECT_EQ(rawValue(Qwen3AsrVariant::int8), "int8");
  EXPECT_EQ(repo(Qwen3AsrVariant::int8), Repo::qwen3AsrInt8);
}

}  // namespace
}  // namespace VoxLattice
