// A float16 conformer-shaped block, written at test time by testdata/float16_block.py
// (fixed seed, so the same graph ONNX Runtime ran), against ONNX Runtime's output on it
// (testdata/float16_block_reference.txt, from testdata/float16_block_reference.js).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "platform/ml/MLModel.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"

namespace platform::ml {
namespace {

namespace fs = std::filesystem;

TEST(Float16Reference, blockMatchesOnnxRuntime) {
  const fs::path data = voxl::testing::sourceDir() / "platform/ml/testdata";
  std::ifstream reference(data / "float16_block_reference.txt");
  ASSERT_TRUE(reference) << "reference fixture missing";
  std::vector<double> expected;
  for (double v; reference >> v;) expected.push_back(v);
  ASSERT_EQ(expected.size(), 32u * 64u);

  voxl::testing::TempDir dir;
  const fs::path folder = dir.path() / "Block.mlmodelc";
  fs::create_directories(folder);
  std::ofstream(folder / "coremldata.bin") << "voxl-mlmodelc 1\n";
  const std::string command =
      "/usr/bin/python3 '" + (data / "float16_block.py").string() + "' '" + (folder / "model.onnx").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << "float16_block.py needs Debian's python3-onnx";
  auto model = MLModel::load(folder);

  MLMultiArray x({1, 32, 64}, MLMultiArrayDataType::float16);
  for (std::int64_t i = 0; i < x.count(); ++i) x.setValue(i, std::sin(0.37 * static_cast<double>(i)));
  const auto y = model->prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue(x)}})).multiArray("y");
  ASSERT_EQ(y.dataType(), MLMultiArrayDataType::float16);
  ASSERT_EQ(y.count(), static_cast<std::int64_t>(expected.size()));
  double diff = 0, norm = 0, worst = 0;
  for (std::int64_t i = 0; i < y.count(); ++i) {
    const double d = y.value(i) - expected[static_cast<std::size_t>(i)];
    diff += d * d;
    norm += expected[static_cast<std::size_t>(i)] * expected[static_cast<std::size_t>(i)];
    worst = std::max(worst, std::fabs(d));
  }
  // Both compute each operator in float and round to float16 between operators; they
  // differ by float16 roundings of intermediate values.
  EXPECT_LT(std::sqrt(diff / norm), 1e-2);
  EXPECT_LT(worst, 0.05);
}

}  // namespace
}  // namespace platform::ml
