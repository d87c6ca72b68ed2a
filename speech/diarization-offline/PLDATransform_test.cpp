/*
 * Tests PLDATransform against MatMul models written to a temporary folder. Their weights make
 * output j equal e[j] + 2 e[j + 128], so every row can be predicted: numbered embeddings give row
 * i a first value of i + 1. The tests cover batching and order, the length and batch-size checks
 * that come before any model call, a warm-up failure that is ignored, the checks on the rho
 * output, and the cosine score.
 */
#include "speech/diarization-offline/PLDATransform.h"

#include <gtest/gtest.h>

#include <cmath>

#include "speech/diarization-offline/OfflineDiarizationError.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using Kind = OfflineDiarizationError::Kind;
using Embeddings = std::vector<std::vector<float>>;

// "embeddings" [n, 256] -> `output` [n, width]: value j is e[j] + 2 e[j + 128] (for j < 128).
std::shared_ptr<const platform::ml::MLModel> rhoModel(const voxl::testing::TempDir& dir, const std::string& name,
                                                      const std::string& output = "rho", int width = 128,
                                                      const std::string& description = {}) {
  voxl::testing::SmallModel model;
  model.onnxText = "<ir_version: 8, opset_import: [\"\" : 17]>\nplda (float[N, 256] embeddings) => (float[N, " +
                   std::to_string(width) + "] " + output + ") { " + output + " = MatMul(embeddings, w) }";
  // w is [256, width] row-major. Entry (j, j) is 1 and entry (j + 128, j) is 2, so column j sums
  // e[j] and 2 e[j + 128]. With width 127, rows 127 and 255 carry no weight.
  std::vector<float> w(256 * static_cast<std::size_t>(width), 0.0f);
  for (int j = 0; j < width && j < 128; ++j) {
    w[static_cast<std::size_t>(j * width + j)] = 1.0f;
    w[static_cast<std::size_t>((j + 128) * width + j)] = 2.0f;
  }
  model.initializers.push_back({"w", {256, width}, w});
  // The description JSON narrows the accepted input shapes; the tests use it to make model calls
  // fail.
  model.descriptionJson = description;
  return platform::ml::MLModel::load(voxl::testing::writeModelFolder(dir.path(), name, model));
}

Embeddings numbered(std::size_t n) {
  Embeddings out(n, std::vector<float>(256, 0.0f));
  for (std::size_t i = 0; i < n; ++i) {
    // Row i of the model output starts with i + 2 * 0.5 = i + 1 and has 0 at index 1.
    out[i][0] = static_cast<float>(i);
    out[i][128] = 0.5f;
  }
  return out;
}

void expectError(const std::function<void()>& call, Kind kind, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no error";
  } catch (const OfflineDiarizationError& error) {
    EXPECT_EQ(error.kind(), kind);
    EXPECT_EQ(error.what(), message);
  }
}

TEST(PLDATransform, transformsInBatchesKeepingTheOrder) {
  voxl::testing::TempDir dir;
  const PLDATransform plda(rhoModel(dir, "PldaRho"), {1.0, 2.0});
  EXPECT_EQ(plda.phiParameters(), (std::vector<double>{1.0, 2.0}));  // any length, unchanged
  // 33 rows exercise the split: rows 0 to 31 come from the first call and row 32 from the second,
  // with first values 1 to 33.
  const auto rows = plda.transform(numbered(33));                    // 32 + 1 rows
  ASSERT_EQ(rows.size(), 33u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 128u);
    EXPECT_EQ(rows[i][0], static_cast<double>(i) + 1.0) << i;
    EXPECT_EQ(rows[i][1], 0.0);
  }
  // Embedding 3 alone gives 3 + 1 = 4.
  EXPECT_EQ(plda.transform(std::span<const float>(numbered(4)[3]))[0], 4.0);
}

TEST(PLDATransform, refusesBeforeCallingTheModel) {
  voxl::testing::TempDir dir;
  // A model that fails every call: errors below come before any.
  const PLDATransform plda(rhoModel(dir, "Broken", "rho", 128, R"({"inputs": {"embeddings": {"shape": [40, 256]}}})"),
                           {});
  EXPECT_TRUE(plda.transform(Embeddings{}).empty());
  Embeddings mixed = numbered(3);
  mixed[1].pop_back();
  expectError([&] { plda.transform(mixed); }, Kind::invalidConfiguration,
              "Invalid configuration: Expected 256-dim embeddings, got 255");
  expectError([&] { plda.transform(std::vector<float>(257, 0.0f)); }, Kind::invalidConfiguration,
              "Invalid configuration: Expected 256-dim embedding, got 257");
  // transformBatch refuses more than 32 embeddings on its own, whereas transform would have split
  // them.
  expectError([&] { plda.transformBatch(numbered(33)); }, Kind::invalidBatchSize,
              "Invalid batch size: PldaRho batch size must be <= 32, got 33");
  // numbered(1) passes every check. The warm-up fails quietly, and then the batch call's own error
  // surfaces.
  EXPECT_ANY_THROW(plda.transform(numbered(1)));  // the model's own error, once it is called
}

TEST(PLDATransform, aFailingWarmUpDoesNotFailTheTransform) {
  voxl::testing::TempDir dir;
  // Batches of 2 or more only: the one-row warm-up fails.
  const PLDATransform plda(
      rhoModel(dir, "NoSingles", "rho", 128, R"({"inputs": {"embeddings": {"shapeRanges": [[2, 32], [256, 256]]}}})"),
      {});
  // The warm-up input is [1, 256], outside [2, 32], so it fails and is only logged; the batch of 2
  // fits.
  EXPECT_EQ(plda.transform(numbered(2)).size(), 2u);
}

TEST(PLDATransform, outputMustBeRhoRowsOf128) {
  voxl::testing::TempDir dir;
  // Naming the output "other" leaves "rho" missing. A 127-wide output is refused with its own
  // description in the message.
  expectError([&] { PLDATransform(rhoModel(dir, "Other", "other"), {}).transform(numbered(2)); },
              Kind::processingFailed, "Processing failed: PldaRho model did not produce rho output");
  expectError([&] { PLDATransform(rhoModel(dir, "Narrow", "rho", 127), {}).transform(numbered(2)); },
              Kind::processingFailed,
              "Processing failed: PldaRho output rho is MLMultiArray float32 [2, 127] strides [127, 1], expected "
              "float32 [2, 128]");
}

TEST(PLDATransform, scoreIsTheCosineOf128ValueVectors) {
  std::vector<double> a(128, 0.5);
  std::vector<double> b(128, 0.0);
  b[0] = 3.0;
  EXPECT_NEAR(PLDATransform::score(a, a), 1.0, 1e-12);
  // 0.5 * 3 over sqrt(32) * 3 reduces to 0.5 / sqrt(32).
  EXPECT_NEAR(PLDATransform::score(a, b), 0.5 / std::sqrt(32.0), 1e-12);
  EXPECT_EQ(PLDATransform::score(a, std::vector<double>(128, 0.0)), 0.0);
  // Any length other than 128 scores 0, even for identical vectors.
  EXPECT_EQ(PLDATransform::score(std::vector<double>(127, 1.0), std::vector<double>(127, 1.0)), 0.0);
  EXPECT_EQ(PLDATransform::score(a, std::vector<double>(129, 1.0)), 0.0);
}

}  // namespace
}  // namespace VoxLattice
