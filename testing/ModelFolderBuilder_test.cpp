/*
 * Checks the builder end to end: a graph with a float16 initializer and a description loads
 * through MLModel and computes, and text that does not parse raises the builder's error.
 */
#include "testing/ModelFolderBuilder.h"

#include <gtest/gtest.h>

#include "platform/ml/MLModel.h"
#include "testing/TempDir.h"

namespace voxl::testing {
namespace {

TEST(ModelFolderBuilder, writesALoadableFolderWithWeightsAndDescription) {
  TempDir dir;
  SmallModel model{
      "<ir_version: 8, opset_import: [\"\" : 17]>\n"
      "g (float[2] x) => (float[2] y) { h = Cast <to = 1> (w)\n y = Add(x, h) }",
      {{"w", {2}, {0.5f, -1.0f}, true}},
      R"({"metadata": {"author": "builder"}})"};
  const auto folder = writeModelFolder(dir.path(), "Built", model);
  EXPECT_EQ(folder, dir.path() / "Built.mlmodelc");
  for (const char* file : {"coremldata.bin", "model.onnx", "description.json"})
    EXPECT_TRUE(std::filesystem::exists(folder / file)) << file;
  auto loaded = platform::ml::MLModel::load(folder);
  EXPECT_EQ(loaded->modelDescription().metadata().author, "builder");
  platform::ml::MLMultiArray x({2}, platform::ml::MLMultiArrayDataType::float32);
  auto y = loaded->prediction(platform::ml::MLDictionaryFeatureProvider({{"x", x}})).multiArray("y");
  // 0.5 and -1 are exact in float16, so exact equality holds after the round trip.
  EXPECT_EQ(y.value(0), 0.5);  // the float16 weight, widened
  EXPECT_EQ(y.value(1), -1.0);
}

TEST(ModelFolderBuilder, reportsTextThatDoesNotParse) {
  try {
    onnxModelBytes("<ir_version: 8>\ng (float[2] x) => (float[2] y) { y = Relu(x ");
    // Reached only when no exception was thrown.
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("ONNX text does not parse"), std::string::npos);
  }
}

}  // namespace
}  // namespace voxl::testing
