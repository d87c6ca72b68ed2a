#include "platform/ml/MLModel.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/ml/MLError.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/TempDir.h"

namespace platform::ml {
namespace {

using voxl::testing::TempDir;
using voxl::testing::writeModelFolder;

MLMultiArray floats(std::vector<std::int64_t> shape, std::vector<float> values) {
  MLMultiArray a(std::move(shape), MLMultiArrayDataType::float32);
  for (std::size_t i = 0; i < values.size(); ++i) a.setValue(static_cast<std::int64_t>(i), values[i]);
  return a;
}

std::vector<double> valuesOf(const MLMultiArray& a) {
  std::vector<double> v;
  for (std::int64_t i = 0; i < a.count(); ++i) v.push_back(a.value(i));
  return v;
}

TEST(MLModel, smoke) {
  TempDir dir;
  auto folder = writeModelFolder(dir.path(), "Tiny", R"(
    <ir_version: 8, opset_import: ["" : 17]>
    tiny (float[1, 4] x) => (float[1, 4] y) { y = Relu(x) }
  )");
  auto model = MLModel::load(folder);
  auto out = model->prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue(floats({1, 4}, {-1, 2, -3, 4}))}}));
  EXPECT_EQ(valuesOf(out.multiArray("y")), (std::vector<double>{0, 2, 0, 4}));
}

}  // namespace
}  // namespace platform::ml
