// Graphs of operator sets 18 to 21: what changed after 17 runs as the graph's version
// says, and later versions the runtime does not follow are refused at load.

#include <gtest/gtest.h>

#include <cmath>

#include "platform/ml/MLError.h"
#include "platform/ml/MLModel.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/TempDir.h"

namespace platform::ml {
namespace {

// Operator set 21 and later are paired with IR version 10, earlier ones with 8; header(21) gives
// ir_version 10.
std::string header(int opset) {
  return "<ir_version: " + std::to_string(opset >= 21 ? 10 : 8) + ", opset_import: [\"\" : " + std::to_string(opset) +
         "]>\n";
}

TEST(LaterOperatorSets, runWhatChangedAfter17) {
  struct Case {
    const char* name;
    int opset;
    const char* graph;  // input x float[2, 6]; output y
    std::vector<std::int64_t> shape;
    std::vector<double> expected;
  };
  // x = 0, 1, ..., 11 as [2, 6].
  const Case cases[] = {
      {"ReduceMean with an axes input",
       18,
       "g (float[2, 6] x) => (float[2] y) { a = Constant<value = int64[1] {1}>()\n y = ReduceMean<keepdims = 0>(x, a) "
       "}",
       {2},
       {2.5, 8.5}},
      {"ReduceMax without axes reduces everything",
       18,
       "g (float[2, 6] x) => (float[1, 1] y) { y = ReduceMax(x) }",
       {1, 1},
       {11}},
      {"ReduceSumSquare with empty axes reduces nothing (but squares)",
       18,
       "g (float[2, 6] x) => (float[2, 6] y) { a = Constant<value = int64[0] {}>()\n"
       " y = ReduceSumSquare<noop_with_empty_axes = 1>(x, a) }",
       {2, 6},
       {0, 1, 4, 9, 16, 25, 36, 49, 64, 81, 100, 121}},
      {"Split into num_outputs parts of ceil(6 / 4), the last one smaller",
       18,
       "g (float[2, 6] x) => (float[2, 2] y) { p, q, r, e = Split<axis = 1, num_outputs = 4>(x)\n y = Concat<axis = "
       "1>(r, e) }",
       {2, 2},
       {4, 5, 10, 11}},
      {"AveragePool with dilations",
       19,
       "g (float[2, 6] x) => (float[1, 2, 2] y) { r = Reshape(x, s)\n"
       " y = AveragePool<kernel_shape = [2], dilations = [2], strides = [2]>(r)\n"
       " s = Constant<value = int64[3] {1, 2, 6}>() }",
       {1, 2, 2},
       {1, 3, 7, 9}},
      {"Gelu of 20, exact and tanh",
       20,
       "g (float[2, 6] x) => (float[2, 6] y) { s = Constant<value = float {0.25}>()\n m = Mul(x, s)\n"
       " e = Gelu(m)\n t = Gelu<approximate = \"tanh\">(m)\n d = Sub(e, t)\n y = Add(e, d) }",
       {2, 6},
       {}},
      {"a graph of unchanged operators at 20",
       20,
       "g (float[2, 6] x) => (float[2, 6] y) { y = Relu(x) }",
       {2, 6},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"Transpose at 21 (IR version 10)",
       21,
       "g (float[2, 6] x) => (float[6, 2] y) { y = Transpose(x) }",
       {6, 2},
       {0, 6, 1, 7, 2, 8, 3, 9, 4, 10, 5, 11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    voxl::testing::TempDir dir;
    try {
      // Any exception from load or prediction becomes a failure of the current case, so the later
      // cases still run.
      auto model = MLModel::load(voxl::testing::writeModelFolder(dir.path(), "G", header(c.opset) + c.graph));
      MLMultiArray x({2, 6}, MLMultiArrayDataType::float32);
      for (std::int64_t i = 0; i < 12; ++i) x.setValue(i, static_cast<double>(i));
      const auto y = model->prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue(x)}})).multiArray("y");
      // ReduceMean over axis 1 averages 0..5 to 2.5 and 6..11 to 8.5. ReduceMax with no axes keeps
      // both axes as size 1, since keepdims defaults on.
      ASSERT_EQ(y.shape(), c.shape);
      if (c.expected.empty()) {  // Gelu: 2 exact - tanh form, against the formulas
        for (std::int64_t i = 0; i < y.count(); ++i) {
          // m is x · 0.25, so element i's input is 0.25 · i, running from 0 to 2.75.
          const double v = 0.25 * static_cast<double>(i);
          const double exact = 0.5 * v * (1 + std::erf(v / std::sqrt(2.0)));
          const double tanhForm = 0.5 * v * (1 + std::tanh(std::sqrt(2 / M_PI) * (v + 0.044715 * v * v * v)));
          EXPECT_NEAR(y.value(i), 2 * exact - tanhForm, 1e-6) << i;
        }
        continue;
      }
      // For Split, each part is ceil(6 / 4) = 2 columns, so r holds columns 4 and 5 and e is
      // empty, giving 4, 5, 10, 11. For AveragePool, the [1, 2, 6] reshape is averaged over
      // positions two apart with stride 2: (0 + 2) / 2 = 1 and (2 + 4) / 2 = 3, then 7 and 9 in
      // the second row.
      for (std::int64_t i = 0; i < y.count(); ++i)
        EXPECT_DOUBLE_EQ(y.value(i), c.expected[static_cast<std::size_t>(i)]);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(LaterOperatorSets, refuseVersionsTheRuntimeDoesNotFollow) {
  struct Case {
    const char* name;
    int opset;
    const char* graph;
    const char* message;
  };
  // Each graph must fail at load with unsupportedModel. The message names the operator and its
  // set, only the operator for Mish, or the set version for 22, which is refused even for Relu.
  const Case cases[] = {
      {"Pad of 18", 18,
       "g (float[2, 6] x) => (float[2, 8] y) { p = Constant<value = int64[4] {0, 1, 0, 1}>()\n y = Pad(x, p) }",
       "operator Pad (operator set 18)"},
      {"DFT of 20", 20, "g (float[1, 8, 1] x) => (float[1, 8, 2] y) { y = DFT(x) }", "operator DFT (operator set 20)"},
      {"DequantizeLinear of 21", 21,
       "g (int8[4] x) => (float[4] y) { s = Constant<value = float {0.5}>()\n y = DequantizeLinear(x, s) }",
       "operator DequantizeLinear (operator set 21)"},
      {"an operator new after 17", 18, "g (float[2] x) => (float[2] y) { y = Mish(x) }", "operator Mish"},
      {"operator set 22", 22, "g (float[2] x) => (float[2] y) { y = Relu(x) }", "operator set version 22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    voxl::testing::TempDir dir;
    try {
      // Returning from load at all is a failure; its result is discarded.
      MLModel::load(voxl::testing::writeModelFolder(dir.path(), "G", header(c.opset) + c.graph));
      ADD_FAILURE() << "loaded";
    } catch (const MLError& e) {
      EXPECT_EQ(e.kind(), MLError::Kind::unsupportedModel) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace platform::ml
