/*
 * Prepends an ONNX header to a graph body, writes and loads it as a model, feeds float32 inputs,
 * and checks each case's "y" output.
 */
#include "testing/OperatorCases.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "platform/ml/MLModel.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/TempDir.h"

namespace voxl::testing {

using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;

platform::ml::MLDictionaryFeatureProvider runOperatorGraph(const std::string& graph,
                                                           const std::vector<OperatorInput>& inputs, int opset) {
  TempDir dir;
  const std::string text = "<ir_version: 8, opset_import: [\"\" : " + std::to_string(opset) + "]>\n" + graph;
  auto model = platform::ml::MLModel::load(writeModelFolder(dir.path(), "Op", text));
  std::map<std::string, MLFeatureValue> features;
  // Values are set by flat index, so they fill the array in row-major order; std::map::emplace
  // keeps the first of two inputs with the same name.
  for (const auto& in : inputs) {
    MLMultiArray a(in.shape, platform::ml::MLMultiArrayDataType::float32);
    for (std::size_t i = 0; i < in.values.size(); ++i) a.setValue(static_cast<std::int64_t>(i), in.values[i]);
    features.emplace(in.name, MLFeatureValue(a));
  }
  return model->prediction(platform::ml::MLDictionaryFeatureProvider(std::move(features)));
}

void expectOperatorCases(std::span<const OperatorCase> cases, double tolerance) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<MLMultiArray> y;
    try {
      y = runOperatorGraph(c.graph, c.inputs).multiArray("y");
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    EXPECT_EQ(y->shape(), c.shape);
    // Values are compared only once the shape matches, so a wrong shape gives one failure instead
    // of one per value.
    if (y->shape() != c.shape) continue;
    for (std::int64_t i = 0; i < y->count(); ++i)
      EXPECT_NEAR(y->value(i), c.expected[static_cast<std::size_t>(i)], tolerance) << i;
  }
}

}  // namespace voxl::testing
