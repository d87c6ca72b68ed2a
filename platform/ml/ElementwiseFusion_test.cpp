// Element-wise chains fused at load give what the graph as written gives: fused where
// the chain's values allow it, left alone where they do not.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "platform/ml/internal/Graph.h"
#include "platform/ml/internal/WorkerPool.h"
#include "testing/GraphCases.h"

namespace platform::ml::internal {
namespace {

using voxl::testing::expectOutputsClose;
using voxl::testing::graphOps;
using voxl::testing::loadBothWays;
using voxl::testing::loadGraphText;
using voxl::testing::seededGraphInputs;

TEST(ElementwiseFusion, rewrittenGraphsMatchTheGraphAsWritten) {
  struct Case {
    const char* name;
    const char* graph;
    std::vector<std::string> ops;  // the main graph's operators after the rewrite
  };
  // A Sigmoid is fused with its Mul only when that Mul is its sole reader and the Mul's other
  // operand is the Sigmoid's own input. A Sigmoid also read by Add, produced as a graph output, or
  // taken of another value stays as written.
  const Case cases[] = {
      {"x * Sigmoid(x)", "g (float[2,5] x) => (float[2,5] y) { s = Sigmoid(x) y = Mul(x, s) }", {"Swish"}},
      {"Sigmoid(x) * x", "g (float[2,5] x) => (float[2,5] y) { s = Sigmoid(x) y = Mul(s, x) }", {"Swish"}},
      {"Sigmoid read elsewhere",
       "g (float[2,5] x) => (float[2,5] y) { s = Sigmoid(x) m = Mul(x, s) y = Add(m, s) }",
       {"Sigmoid", "Mul", "Add"}},
      {"Sigmoid is a graph output",
       "g (float[2,5] x) => (float[2,5] y, float[2,5] s) { s = Sigmoid(x) y = Mul(x, s) }",
       {"Sigmoid", "Mul"}},
      {"the Sigmoid of another value",
       "g (float[2,5] x, float[2,5] w) => (float[2,5] y) { s = Sigmoid(w) y = Mul(x, s) }",
       {"Sigmoid", "Mul"}},
      {"Add then LayerNormalization",
       R"(g (float[2,3,16] a, float[2,3,16] b, float[16] scale, float[16] bias) => (float[2,3,16] y) {
            s = Add(a, b)
            y = LayerNormalization <axis = -1, epsilon = 0.001> (s, scale, bias) })",
       {"AddLayerNormalization"}},
      {"a bias row, added first, no LayerNormalization bias",
       R"(g (float[16] b, float[2,3,16] a, float[16] scale) => (float[2,3,16] y) {
            s = Add(b, a)
            y = LayerNormalization(s, scale) })",
       {"AddLayerNormalization"}},
      {"over the last two axes",
       R"(g (float[2,3,16] a, float[3,16] b, float[3,16] scale, float[16] bias) => (float[2,3,16] y) {
            s = Add(a, b)
            y = LayerNormalization <axis = -2> (s, scale, bias) })",
       {"AddLayerNormalization"}},
      {"operands that broadcast otherwise (added, then normalised)",
       R"(g (float[2,1,16] a, float[1,3,16] b, float[16] scale, float[16] bias) => (float[2,3,16] y) {
            s = Add(a, b)
            y = LayerNormalization(s, scale, bias) })",
       {"AddLayerNormalization"}},
      {"the sum read after the normalisation",
       R"(g (float[2,3,16] a, float[2,3,16] b, float[16] scale, float[16] bias) => (float[2,3,16] z) {
            s = Add(a, b)
            y = LayerNormalization(s, scale, bias)
            z = Add(s, y) })",
       {"AddLayerNormalization", "Add"}},
      {"the sum is a graph output",
       R"(g (float[2,3,16] a, float[16] b, float[16] scale, float[16] bias) => (float[2,3,16] y, float[2,3,16] s) {
            s = Add(a, b)
            y = LayerNormalization(s, scale, bias) })",
       {"AddLayerNormalization"}},
      {"the sum read before the normalisation",
       R"(g (float[2,3,16] a, float[2,3,16] b, float[16] scale) => (float[2,3,16] y, float[2,3,16] m) {
            s = Add(a, b)
            m = Mul(s, s)
            y = LayerNormalization(s, scale) })",
       {"Add", "Mul", "LayerNormalization"}},
      {"the mean is read",
       R"(g (float[2,3,16] a, float[2,3,16] b, float[16] scale) => (float[2,3,16] y, float[2,3,1] mean) {
            s = Add(a, b)
            y, mean = LayerNormalization(s, scale) })",
       {"Add", "LayerNormalization"}},
      {"a Split's halves, one gating the other",
       R"(g (float[2,3,32] x) => (float[2,3,16] y) <int64[2] split = {16, 16}> {
            a, b = Split <axis = -1> (x, split)
            s = Sigmoid(b)
            y = Mul(a, s) })",
       {"Glu"}},
      {"the first half gating, along a middle axis",
       R"(g (float[2,8,5] x) => (float[2,4,5] y) {
            a, b = Split <axis = 1> (x)
            s = Sigmoid(a)
            y = Mul(s, b) })",
       {"Glu"}},
      {"uneven parts, broadcast",
       R"(g (float[2,3,4] x) => (float[2,3,3] y) <int64[2] split = {1, 3}> {
            a, b = Split <axis = 2> (x, split)
            s = Sigmoid(b)
            y = Mul(a, s) })",
       {"Glu"}},
      {"uneven parts given as an attribute, as older operator sets write them",
       R"(<ir_version: 7, opset_import: ["" : 11]>
          g (float[2,3,4] x) => (float[2,3,1] y) {
            a, b = Split <axis = 2, split = [3, 1]> (x)
            s = Sigmoid(a)
            y = Mul(s, b) })",
       {"Glu"}},
      {"a part read elsewhere too",
       R"(g (float[2,3,32] x) => (float[2,3,16] y) {
            a, b = Split <axis = -1> (x)
            s = Sigmoid(b)
            m = Mul(a, s)
            y = Add(m, a) })",
       {"Split", "Sigmoid", "Mul", "Add"}},
      {"a gated half as in a conformer's convolution module, split across threads",
       R"(g (float[1,188,2048] x) => (float[1,188,1024] y) {
            a, b = Split <axis = -1> (x)
            s = Sigmoid(b)
            y = Mul(a, s) })",
       {"Glu"}},
      {"both, in a conformer-like block, large enough to be split across threads",
       R"(g (float[4,128,512] a, float[4,128,512] b, float[512] scale, float[512] bias) => (float[4,128,512] y) {
            s = Add(a, b)
            n = LayerNormalization(s, scale, bias)
            g = Sigmoid(n)
            y = Mul(n, g) })",
       {"AddLayerNormalization", "Swish"}},
  };
  // Three workers let the large cases near the end spread across threads. Only the fused graph
  // runs on the pool; the plain one runs without it.
  WorkerPool pool(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedGraph plain, fused;
    // Each case is loaded twice, as written and with the rewrite. When loadBothWays returns false
    // the case gets no further check here.
    if (!loadBothWays(c.graph, plain, fused)) continue;
    // The expected lists show the rules. Add then LayerNormalization fuses even when the sum is a
    // graph output or is read after the normalisation. It does not fuse when the sum is read
    // before it or the mean output is used. A Split whose halves gate each other becomes Glu
    // unless a half has another reader.
    EXPECT_EQ(graphOps(*fused.graph), c.ops);
    // Inputs are built once from the plain graph, so both runs see the same seeded values.
    const auto inputs = seededGraphInputs(*plain.graph, 5, 2.0);
    // The fused graph's outputs must agree with those of the graph as written to within 1e-4.
    expectOutputsClose(runGraph(*fused.graph, inputs, nullptr, &pool), runGraph(*plain.graph, inputs), 1e-4);
  }
}

TEST(ElementwiseFusion, chainsInsideSubgraphsAreFused) {
  const auto loaded = loadGraphText(R"(g (bool c, float[4] x) => (float[4] y) {
      y = If (c) <then_branch = t () => (float[4] ty) { s = Sigmoid(x) ty = Mul(x, s) },
                  else_branch = e () => (float[4] ey) { ey = Identity(x) }> })",
                                    true);
  // Loaded with true, the main graph still starts with the If node, and the rewrite happens inside
  // its then branch.
  const Node& node = loaded.graph->nodes.at(0);
  ASSERT_EQ(node.op, "If");
  EXPECT_EQ(graphOps(*node.attr("then_branch")->g), std::vector<std::string>{"Swish"});
  // c = 1 selects the then branch, so y comes from the fused Swish.
  Tensor c = Tensor::allocate(ElementType::boolean, {});
  c.as<std::uint8_t>()[0] = 1;
  Tensor x = Tensor::allocate(ElementType::f32, {4});
  const float values[] = {-3.0f, 0.0f, 0.5f, 20.0f};
  for (int i = 0; i < 4; ++i) x.as<float>()[i] = values[i];
  const auto y = runGraph(*loaded.graph, {c, x});
  // x / (1 + e^(-x)) is x · sigmoid(x): -3 gives about -0.142, 0 gives 0, and 20 gives 20 to
  // within float rounding.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(y[0].as<float>()[i], values[i] / (1 + std::exp(-values[i])), 1e-6) << i;
}

}  // namespace
}  // namespace platform::ml::internal
