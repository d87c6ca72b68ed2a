// Load-time product rewrites: a graph loaded with its rewrites gives what the same graph
// gives run node for node (within float rounding), for each fused pattern, for chains
// that must not fuse, single rows, attention products, depthwise convolutions and the
// dynamically quantized product; and one prepared product run by several threads at
// once gives each caller the result one caller gets.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <thread>

#include "platform/ml/internal/Graph.h"
#include "platform/ml/internal/OneDnn.h"
#include "platform/ml/internal/PreparedProducts.h"
#include "platform/ml/internal/WorkerPool.h"
#include "testing/GraphCases.h"
#include "testing/ModelFolderBuilder.h"

namespace platform::ml::internal {
namespace {

// The values are fixed by the seed, so a plain run and a rewritten run built from the same seed
// see the same numbers. They are drawn evenly from [-scale, scale).
std::vector<float> uniform(std::size_t n, float scale, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen);
  return v;
}

// The element count is taken from the allocated tensor, so it matches the product of the shape's
// dims.
Tensor floats(const std::vector<std::int64_t>& shape, std::uint32_t seed, float scale = 1.0f) {
  Tensor t = Tensor::allocate(ElementType::f32, shape);
  const auto v = uniform(static_cast<std::size_t>(t.count), scale, seed);
  std::copy(v.begin(), v.end(), t.as<float>());
  return t;
}

// The same model text is serialized once for each run. The bool chooses whether loadGraph applies
// the load-time rewrites, which lets a test compare both graphs built from the same model.
LoadedGraph load(const voxl::testing::SmallModel& model, bool rewrite) {
  const std::string bytes = voxl::testing::onnxModelBytes(model);
  return loadGraph(std::as_bytes(std::span(bytes.data(), bytes.size())), "g", {}, rewrite);
}

// The graph's operators, sorted.
std::string ops(const Graph& graph) {
  // The names are sorted so the expected string does not depend on node order. Duplicates are
  // kept, as in "PreparedMatMul+Gelu PreparedMatMul+Gelu PreparedMatMul+Tanh".
  std::vector<std::string> names;
  for (const auto& n : graph.nodes) names.push_back(n.op);
  std::sort(names.begin(), names.end());
  std::string s;
  for (const auto& n : names) s += (s.empty() ? "" : " ") + n;
  return s;
}

// Each output of `got` within float rounding of `want`.
void expectClose(const std::vector<Tensor>& got, const std::vector<Tensor>& want, double tolerance) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t o = 0; o < got.size(); ++o) {
    ASSERT_EQ(got[o].shape, want[o].shape) << "output " << o;
    ASSERT_EQ(got[o].type, ElementType::f32);
    double scale = 0, worst = 0;
    // The largest magnitude in `want` widens the bound. With a largest value of 3 and a tolerance
    // of 1e-5, a difference of up to 4e-5 passes.
    for (std::int64_t i = 0; i < want[o].count; ++i) scale = std::max(scale, std::fabs(double{want[o].as<float>()[i]}));
    for (std::int64_t i = 0; i < want[o].count; ++i)
      worst = std::max(worst, std::fabs(double{got[o].as<float>()[i]} - want[o].as<float>()[i]));
    EXPECT_LE(worst, tolerance * (1.0 + scale)) << "output " << o;
  }
}

// One fusion case. `graph` is the text after the graph name; the test adds the header and "g ".
// `inputs` holds only shapes, since the values are seeded. `fused` is the sorted operator list
// expected after the rewrite.
struct Case {
  const char* name;
  int opset;
  const char* graph;  // signature and nodes
  std::vector<voxl::testing::ModelInitializer> weights;
  std::vector<std::vector<std::int64_t>> inputs;
  const char* fused;  // the rewritten graph's operators
};

// The element count is the product of the dims, for example 16·24 = 384 for W. The values are
// seeded and kept within ±0.5.
voxl::testing::ModelInitializer weight(const char* name, std::vector<std::int64_t> shape, std::uint32_t seed) {
  std::int64_t count = 1;
  for (auto d : shape) count *= d;
  return {name, shape, uniform(static_cast<std::size_t>(count), 0.5f, seed)};
}

TEST(ProductFusion, rewrittenGraphsMatchPlainExecution) {
  // Expected shapes follow the convolution formulas. For example, ConvTranspose with stride 2 on
  // 10 steps gives (10-1)·2 - 2 + 3 = 19. SAME_UPPER with stride 2 on 13 gives ceil(13/2) = 7.
  // Where a fused intermediate is also a graph output or is read twice, or both operands are graph
  // inputs, the separate nodes are expected to remain.
  const Case cases[] = {
      {"MatMul, bias, swish",
       17,
       "(float[2, 5, 16] x) => (float[2, 5, 24] y) {\n h = MatMul(x, W)\n b = Add(h, B)\n"
       " s = Sigmoid(b)\n y = Mul(s, b) }",
       {weight("W", {16, 24}, 1), weight("B", {24}, 2)},
       {{2, 5, 16}},
       "PreparedMatMul+Add+Swish"},
      {"bias first, relu; a bias of rank 3 adds a leading dim",
       17,
       "(float[7, 16] x) => (float[1, 7, 24] y) {\n h = MatMul(x, W)\n b = Add(B, h)\n y = Relu(b) }",
       {weight("W", {16, 24}, 3), weight("B", {1, 1, 24}, 4)},
       {{7, 16}},
       "PreparedMatMul+Add+Relu"},
      {"tanh, gelu exact and tanh form",
       20,
       "(float[6, 16] x) => (float[6, 24] y, float[6, 24] z, float[6, 24] t) {\n"
       " a = MatMul(x, W)\n y = Gelu(a)\n b = MatMul(x, W)\n z = Gelu<approximate = \"tanh\">(b)\n"
       " c = MatMul(x, W)\n t = Tanh(c) }",
       {weight("W", {16, 24}, 5)},
       {{6, 16}},
       "PreparedMatMul+Gelu PreparedMatMul+Gelu PreparedMatMul+Tanh"},
      {"Gemm with transposed B, alpha, beta and C, relu",
       17,
       "(float[9, 16] x) => (float[9, 24] y) {\n"
       " h = Gemm<transB = 1, alpha = 0.5, beta = 2.0>(x, W, C)\n y = Relu(h) }",
       {weight("W", {24, 16}, 6), weight("C", {24}, 7)},
       {{9, 16}},
       "PreparedGemm+Relu"},
      {"the sum is a graph output: the swish stays a node of its own",
       17,
       "(float[4, 16] x) => (float[4, 24] y, float[4, 24] b) {\n h = MatMul(x, W)\n b = Add(h, B)\n"
       " s = Sigmoid(b)\n y = Mul(b, s) }",
       {weight("W", {16, 24}, 8), weight("B", {24}, 9)},
       {{4, 16}},
       "PreparedMatMul+Add Swish"},
      {"the sum is read twice: the activation stays separate",
       17,
       "(float[4, 16] x) => (float[4, 24] y) {\n h = MatMul(x, W)\n b = Add(h, B)\n r = Relu(b)\n y = Add(r, b) }",
       {weight("W", {16, 24}, 10), weight("B", {24}, 18)},
       {{4, 16}},
       "Add PreparedMatMul+Add Relu"},
      {"one row (sgemv) and a vector operand",
       17,
       "(float[1, 16] x, float[16] v) => (float[1, 24] y, float[24] z) {\n"
       " h = MatMul(x, W)\n b = Add(h, B)\n s = Sigmoid(b)\n y = Mul(b, s)\n m = MatMul(v, W)\n z = Relu(m) }",
       {weight("W", {16, 24}, 11), weight("B", {24}, 12)},
       {{1, 16}, {16}},
       "PreparedMatMul+Add+Swish PreparedMatMul+Relu"},
      {"attention products of every head (inputs on both sides), split by head",
       17,
       "(float[2, 4, 96, 64] q, float[2, 4, 64, 96] k) => (float[2, 4, 96, 96] y) {\n y = MatMul(q, k) }",
       {},
       {{2, 4, 96, 64}, {2, 4, 64, 96}},
       "MatMul"},
      {"depthwise 1-D convolution with bias and swish",
       17,
       "(float[2, 32, 30] x) => (float[2, 32, 30] y) {\n"
       " c = Conv<group = 32, pads = [4, 4]>(x, W, B)\n s = Sigmoid(c)\n y = Mul(c, s) }",
       {weight("W", {32, 1, 9}, 13), weight("B", {32}, 14)},
       {{2, 32, 30}},
       "PreparedConv+Swish"},
      {"grouped convolution large enough to be cut into blocks of groups on the pool",
       17,
       "(float[1, 256, 512] x) => (float[1, 256, 512] y) {\n"
       " c = Conv<group = 64, pads = [4, 4]>(x, W, B)\n y = Relu(c) }",
       {weight("W", {256, 4, 9}, 19), weight("B", {256}, 20)},
       {{1, 256, 512}},
       "PreparedConv+Relu"},
      {"kernel-3 convolution large enough to be cut into blocks of output channels, the last one short",
       17,
       "(float[1, 48, 800] x) => (float[1, 40, 800] y) {\n c = Conv<pads = [1, 1]>(x, W, B)\n y = Relu(c) }",
       {weight("W", {40, 48, 3}, 23), weight("B", {40}, 24)},
       {{1, 48, 800}},
       "PreparedConv+Relu"},
      {"2-D 3x3 convolution, strided, cut into blocks of output channels, swish",
       17,
       "(float[1, 32, 40, 40] x) => (float[1, 56, 20, 20] y) {\n"
       " c = Conv<strides = [2, 2], pads = [1, 1, 1, 1]>(x, W)\n s = Sigmoid(c)\n y = Mul(c, s) }",
       {weight("W", {56, 32, 3, 3}, 25)},
       {{1, 32, 40, 40}},
       "PreparedConv+Swish"},
      {"2-D convolution, strided and dilated, relu",
       17,
       "(float[2, 3, 11, 9] x) => (float[2, 8, 4, 4] y) {\n"
       " c = Conv<strides = [2, 2], dilations = [2, 1], pads = [1, 1, 1, 1]>(x, W)\n y = Relu(c) }",
       {weight("W", {8, 3, 3, 3}, 15)},
       {{2, 3, 11, 9}},
       "PreparedConv+Relu"},
      {"grouped 1-D convolution, SAME_UPPER",
       17,
       "(float[1, 8, 13] x) => (float[1, 4, 7] y) {\n y = Conv<group = 2, strides = [2], auto_pad = \"SAME_UPPER\">(x, W, B) }",
       {weight("W", {4, 4, 3}, 16), weight("B", {4}, 17)},
       {{1, 8, 13}},
       "PreparedConv"},
      {"1-D ConvTranspose, stride 2, pads, bias and relu",
       17,
       "(float[2, 6, 10] x) => (float[2, 4, 19] y) {\n"
       " c = ConvTranspose<strides = [2], pads = [1, 1]>(x, W, B)\n y = Relu(c) }",
       {weight("W", {6, 4, 3}, 19), weight("B", {4}, 20)},
       {{2, 6, 10}},
       "PreparedConvTranspose+Relu"},
      {"ConvTranspose large enough to be cut into blocks of output channels",
       17,
       "(float[1, 64, 800] x) => (float[1, 40, 1599] y) {\n"
       " c = ConvTranspose<strides = [2], pads = [1, 1]>(x, W, B)\n y = Relu(c) }",
       {weight("W", {64, 40, 3}, 26), weight("B", {40}, 27)},
       {{1, 64, 800}},
       "PreparedConvTranspose+Relu"},
      {"2-D grouped ConvTranspose, dilated",
       17,
       "(float[1, 4, 5, 6] x) => (float[1, 6, 11, 8] y) {\n"
       " y = ConvTranspose<group = 2, strides = [2, 1], dilations = [1, 2]>(x, W) }",
       {weight("W", {4, 3, 3, 2}, 21)},
       {{1, 4, 5, 6}},
       "PreparedConvTranspose"},
      {"ConvTranspose with output_padding stays as written",
       17,
       "(float[1, 2, 5] x) => (float[1, 2, 12] y) {\n"
       " y = ConvTranspose<strides = [2], output_padding = [1]>(x, W) }",
       {weight("W", {2, 2, 3}, 22)},
       {{1, 2, 5}},
       "ConvTranspose"},
  };
  // There are three workers; with the calling thread, four threads can share a product's blocks.
  WorkerPool pool(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    voxl::testing::SmallModel model;
    // The opset goes into the header. "g " is added because the case text starts at the signature.
    model.onnxText =
        std::string("<ir_version: 8, opset_import: [\"\" : ") + std::to_string(c.opset) + "]>\ng " + c.graph;
    model.initializers = c.weights;
    // Both graphs are loaded from the same model, so they share the same weights and differ only
    // in the rewrites.
    const auto rewritten = load(model, true), plain = load(model, false);
    EXPECT_EQ(ops(*rewritten.graph), c.fused);
    std::vector<Tensor> inputs;
    // Seeds 100, 101, … keep two inputs of the same shape from holding identical values.
    for (std::size_t i = 0; i < c.inputs.size(); ++i)
      inputs.push_back(floats(c.inputs[i], 100 + static_cast<std::uint32_t>(i)));
    // The node-by-node run of the unrewritten graph is the reference for both rewritten runs
    // below.
    const auto want = runGraph(*plain.graph, inputs);
    // Four threads for the rewritten graph: the pool's blocks and the caller.
    expectClose(runGraph(*rewritten.graph, inputs, nullptr, &pool, 4), want, 1e-5);
    // The rewritten graph is also run on the calling thread alone, so both the blocked path and
    // the single-thread path are checked.
    expectClose(runGraph(*rewritten.graph, inputs), want, 1e-5);
  }
}

// The dynamically quantized product against the integer arithmetic it stands for.
// "<float[dims] name = {...}>"-ready text: a constant of `shape` with seeded values.
std::string constantText(const char* name, const std::vector<std::int64_t>& shape, std::uint32_t seed) {
  std::int64_t count = 1;
  std::string dims;
  for (auto d : shape) {
    count *= d;
    dims += (dims.empty() ? "" : ",") + std::to_string(d);
  }
  std::ostringstream text;
  text << "float[" << dims << "] " << name << " = {";
  const auto values = uniform(static_cast<std::size_t>(count), 0.5f, seed);
  for (std::size_t i = 0; i < values.size(); ++i) text << (i ? "," : "") << values[i];
  text << "}";
  return text.str();
}

// A pointwise 1-D Conv runs as a product over time steps, taking in the Transposes
// around it; the Convs it cannot run so, and Transposes it must not take, stay.
TEST(ProductFusion, pointwiseConvolutionsRunAsProductsOverTime) {
  // W has 5 output channels, 6 input channels and kernel length 1. B is the matching bias of 5.
  const std::string w = constantText("W", {5, 6, 1}, 51), b = constantText("B", {5}, 52);
  const std::string weights = "<" + w + ", " + b + ">";
  // `ops` lists the operators expected in the fused graph, in the form graphOps returns them.
  struct PointwiseCase {
    std::string name, graph;
    std::vector<std::string> ops;
  };
  const PointwiseCase cases[] = {
      {"channels first on both sides: the input read through its strides",
       "g (float[2,6,7] x) => (float[2,5,7] y) " + weights + " { y = Conv(x, W, B) }",
       {"PreparedPointwiseConv"}},
      {"Transposes on both sides, swish: one product on rows",
       "g (float[2,7,6] x) => (float[2,7,5] y) " + weights +
           " { xt = Transpose<perm = [0, 2, 1]>(x) c = Conv(xt, W, B) s = Sigmoid(c) m = Mul(c, s)"
           " y = Transpose<perm = [0, 2, 1]>(m) }",
       {"PreparedPointwiseConv+Swish"}},
      {"a Transpose before it, relu after it",
       "g (float[2,7,6] x) => (float[2,5,7] y) " + weights +
           " { xt = Transpose<perm = [0, 2, 1]>(x) c = Conv(xt, W, B) y = Relu(c) }",
       {"PreparedPointwiseConv+Relu"}},
      {"a Transpose after it, no bias, attributes written out",
       "g (float[1,6,7] x) => (float[1,7,5] y) <" + w +
           "> { c = Conv<kernel_shape = [1], strides = [1], dilations = [1], pads = [0, 0]>(x, W)"
           " y = Transpose<perm = [0, 2, 1]>(c) }",
       {"PreparedPointwiseConv"}},
      {"one time step",
       "g (float[2,6,1] x) => (float[2,5,1] y) " + weights + " { y = Conv(x, W, B) }",
       {"PreparedPointwiseConv"}},
      {"large enough to be cut into blocks on the pool",
       "g (float[2,128,200] x) => (float[2,200,256] y) <" + constantText("P", {256, 128, 1}, 53) +
           "> { c = Conv(x, P) y = Transpose<perm = [0, 2, 1]>(c) }",
       {"PreparedPointwiseConv"}},
      {"two groups stay a convolution",
       "g (float[2,6,7] x) => (float[2,4,7] y) <" + constantText("G", {4, 3, 1}, 54) +
           "> { y = Conv<group = 2>(x, G) }",
       {"PreparedConv"}},
      {"stride 2 stays a convolution",
       "g (float[2,6,7] x) => (float[2,5,4] y) " + weights + " { y = Conv<strides = [2]>(x, W, B) }",
       {"PreparedConv"}},
      {"pads stay a convolution",
       "g (float[2,6,7] x) => (float[2,5,9] y) " + weights + " { y = Conv<pads = [1, 1]>(x, W, B) }",
       {"PreparedConv"}},
      {"dilation 2 stays a convolution",
       "g (float[2,6,7] x) => (float[2,5,7] y) " + weights + " { y = Conv<dilations = [2]>(x, W, B) }",
       {"PreparedConv"}},
      {"weights given as an input stay a convolution",
       "g (float[2,6,7] x, float[5,6,1] v) => (float[2,5,7] y) { y = Conv(x, v) }",
       {"Conv"}},
      {"a 2-D pointwise convolution stays a convolution",
       "g (float[1,6,3,4] x) => (float[1,5,3,4] y) <" + constantText("Q", {5, 6, 1, 1}, 55) + "> { y = Conv(x, Q) }",
       {"PreparedConv"}},
      {"a Transpose of another perm stays",
       "g (float[7,6,2] x) => (float[2,5,7] y) " + weights +
           " { xt = Transpose<perm = [2, 1, 0]>(x) y = Conv(xt, W, B) }",
       {"Transpose", "PreparedPointwiseConv"}},
      {"a Transpose read elsewhere stays",
       "g (float[2,7,6] x) => (float[2,5,7] y, float[2,6,7] xt) " + weights +
           " { xt = Transpose<perm = [0, 2, 1]>(x) y = Conv(xt, W, B) }",
       {"Transpose", "PreparedPointwiseConv"}},
  };
  WorkerPool pool(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedGraph plain, fused;
    // A case goes on to the checks only when loadBothWays returns true.
    if (!voxl::testing::loadBothWays(c.graph, plain, fused)) continue;
    EXPECT_EQ(voxl::testing::graphOps(*fused.graph), c.ops);
    // The inputs are seeded with 7 from the plain graph's input shapes, so both graphs get the
    // same tensors.
    const auto inputs = voxl::testing::seededGraphInputs(*plain.graph, 7);
    const auto want = runGraph(*plain.graph, inputs);
    // Sums of up to 128 products in another order differ by a few 1e-6 near zero
    // (1e-3 of the tolerance's floor); a misread layout is off by whole values.
    voxl::testing::expectOutputsClose(runGraph(*fused.graph, inputs), want, 1e-2);
    // The same bound applies when the fused graph runs on the pool with four threads.
    voxl::testing::expectOutputsClose(runGraph(*fused.graph, inputs, nullptr, &pool, 4), want, 1e-2, " on the pool");
  }
}

// The rewritten graph's float output is checked against the integer arithmetic it stands for,
// worked out here in 64-bit integers, and not against the plain graph.
TEST(ProductFusion, dynamicallyQuantizedProductIsTheExactIntegerProduct) {
  struct QCase {
    const char* name;
    const char* weightType;  // int8 or uint8
    // A zero point of -1 leaves the Wz initializer out of the text and out of the MatMulInteger
    // call.
    int zeroPoint;           // of the weights; -1: none given
    bool perColumnScale, bias, swapped, swish;
    std::int64_t rows;
  };
  const QCase cases[] = {
      {"int8 without zero point, per-column scale, bias, swish", "int8", -1, true, true, false, true, 37},
      {"uint8 weights with a zero point (row correction), one scale", "uint8", 131, false, false, true, false, 5},
      {"int8 with zero point 0, one row", "int8", 0, true, true, true, false, 1},
  };
  // Each case multiplies a rows×48 input by 48×20 weights.
  constexpr std::int64_t K = 48, N = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool u8 = std::string(c.weightType) == "uint8";
    std::mt19937 gen(7);
    std::vector<int> wq(K * N);
    // uint8 weights take values 0 to 255. int8 weights are shifted by 128 to take -128 to 127.
    for (auto& v : wq) v = static_cast<int>(gen() % 256) - (u8 ? 0 : 128);
    // The magnitudes of the scales are written out, so each weight scale is positive and at most
    // 0.01.
    const auto ws = uniform(N, 0.01f, 8), bias = uniform(N, 1.0f, 9);
    std::ostringstream text;
    // The header, signature and opening of the initializer list; the integer weights follow in
    // row-major order.
    text << "<ir_version: 8, opset_import: [\"\" : 17]>\ng (float[" << c.rows << ", " << K << "] x) => (float["
         << c.rows << ", " << N << "] y)\n<" << c.weightType << "[" << K << ", " << N << "] W = {";
    for (std::size_t i = 0; i < wq.size(); ++i) text << (i ? ", " : "") << wq[i];
    text << "}";
    if (c.zeroPoint >= 0) text << ", " << c.weightType << " Wz = {" << c.zeroPoint << "}";
    // The scale is either one value per output column or a single scalar; the reference at 683
    // reads the matching one.
    if (c.perColumnScale) {
      text << ", float[" << N << "] Ws = {";
      for (std::int64_t j = 0; j < N; ++j) text << (j ? ", " : "") << std::fabs(ws[static_cast<std::size_t>(j)]);
      text << "}";
    } else {
      text << ", float Ws = {" << std::fabs(ws[0]) << "}";
    }
    if (c.bias) {
      text << ", float[" << N << "] B = {";
      for (std::int64_t j = 0; j < N; ++j) text << (j ? ", " : "") << bias[static_cast<std::size_t>(j)];
      text << "}";
    }
    // The nodes are quantize, integer product, Cast to float (to = 1), and then the two scales
    // multiplied in either order. A missing bias or swish is written as an Identity so the graph
    // keeps the same outputs.
    text << "> {\n xq, xs, xz = DynamicQuantizeLinear(x)\n acc = MatMulInteger(xq, W, xz"
         << (c.zeroPoint >= 0 ? ", Wz" : "") << ")\n f = Cast<to = 1>(acc)\n"
         << (c.swapped ? " s = Mul(Ws, xs)\n p = Mul(s, f)\n" : " s = Mul(xs, Ws)\n p = Mul(f, s)\n")
         << (c.bias ? " b = Add(p, B)\n" : " b = Identity(p)\n")
         << (c.swish ? " g = Sigmoid(b)\n y = Mul(b, g)\n" : " y = Identity(b)\n") << "}\n";
    voxl::testing::SmallModel model;
    model.onnxText = text.str();
    const auto rewritten = load(model, true);
    // What follows the product without a bias (an Identity) stays.
    const std::string fused =
        std::string("DynamicQuantizedMatMul") + (c.bias ? "+Add" : "") + (c.swish ? "+Swish" : "");
    // CPUs without VNNI keep the graph's own (exact) integer product.
    if (onednn::hasVnni()) {
      // The Identity nodes stay outside the fused node. With no bias and no swish, the sorted list
      // is "DynamicQuantizedMatMul Identity Identity".
      EXPECT_EQ(ops(*rewritten.graph), fused + (c.bias ? "" : " Identity") + (c.swish ? "" : " Identity"));
    }

    // The input values lie in [-3, 3), so the quantization range is nearly symmetric.
    const Tensor x = floats({c.rows, K}, 21, 3.0f);
    const auto y = runGraph(*rewritten.graph, {x});
    // x quantized as DynamicQuantizeLinear defines it, then the exact integer product.
    float lo = 0, hi = 0;
    // lo and hi start at 0, so the range always includes zero. An all-positive input would give lo
    // = 0 and a zero point of 0.
    for (std::int64_t i = 0; i < x.count; ++i) lo = std::min(lo, x.as<float>()[i]), hi = std::max(hi, x.as<float>()[i]);
    // For example, lo = -1 and hi = 1.55 give a scale of about 0.01 and a zero point of 100.
    const float scale = (hi - lo) / 255.0f;
    // nearbyint in the default rounding mode rounds halves to even. Clamping keeps the zero point
    // within uint8.
    const auto zero = static_cast<std::int64_t>(std::clamp(std::nearbyint(-lo / scale), 0.0f, 255.0f));
    const std::int64_t wz = c.zeroPoint >= 0 ? c.zeroPoint : 0;
    double worst = 0;
    for (std::int64_t i = 0; i < c.rows; ++i)
      for (std::int64_t j = 0; j < N; ++j) {
        std::int64_t acc = 0;
        for (std::int64_t p = 0; p < K; ++p) {
          // Each input element is quantized the same way: round(x / scale) + zero, clamped to
          // 0–255.
          const auto q = std::clamp<std::int64_t>(
              static_cast<std::int64_t>(std::nearbyint(x.as<float>()[i * K + p] / scale)) + zero, 0, 255);
          // Both zero points are subtracted before multiplying. Summing 48 such products in int64
          // keeps the sum exact.
          acc += (q - zero) * (wq[static_cast<std::size_t>(p * N + j)] - wz);
        }
        // The float factor is the input scale times the column's weight scale, or the single
        // weight scale.
        const float s = scale * std::fabs(ws[c.perColumnScale ? static_cast<std::size_t>(j) : 0]);
        double want = static_cast<float>(acc) * s + (c.bias ? bias[static_cast<std::size_t>(j)] : 0.0f);
        // The swish is want · sigmoid(want), written as want / (1 + e^-want).
        if (c.swish) want /= 1.0 + std::exp(-want);
        // The error is relative to 1 + |want|, so values near zero are held to an absolute bound
        // of about 1e-5.
        worst = std::max(worst, std::fabs(y[0].as<float>()[i * N + j] - want) / (1.0 + std::fabs(want)));
      }
    EXPECT_LT(worst, 1e-5);
  }
}

// Integer products with constant weights (packed once) give exactly the graph's own
// integer products.
TEST(ProductFusion, preparedIntegerProductsAreExact) {
  struct ICase {
    const char* name;
    const char* graph;
    ElementType aType;
    std::vector<std::int64_t> aShape;
    const char* fused;
  };
  const ICase cases[] = {
      {"MatMulInteger: int8 rows with per-row zero points, uint8 weights with per-column ones",
       "(int8[3, 40] a, int8[3] az) => (int32[3, 24] y)\n<uint8[40, 24] W = {WEIGHTS}, uint8[24] Wz = {ZEROS}>"
       " {\n y = MatMulInteger(a, W, az, Wz) }",
       ElementType::i8,
       {3, 40},
       "PreparedMatMulInteger"},
      {"MatMulInteger: batched uint8 rows, int8 weights without zero point",
       "(uint8[2, 5, 40] a) => (int32[2, 5, 24] y)\n<int8[40, 24] W = {WEIGHTS}> {\n y = MatMulInteger(a, W) }",
       ElementType::u8,
       {2, 5, 40},
       "PreparedMatMulInteger"},
      {"QLinearMatMul with per-column weight scales",
       "(uint8[6, 40] a) => (uint8[6, 24] y)\n<uint8[40, 24] W = {WEIGHTS}, uint8 Wz = {7}, float as = {0.05},"
       " uint8 az = {120}, float[24] ws = {SCALES}, float ys = {0.3}, uint8 yz = {100}>"
       " {\n y = QLinearMatMul(a, as, az, W, ws, Wz, ys, yz) }",
       ElementType::u8,
       {6, 40},
       "PreparedQLinearMatMul"},
  };
  // One generator feeds the weights, zero points and input bytes of all cases in turn, so each
  // case's values depend on the cases before it.
  std::mt19937 gen(5);
  // The lambda returns `count` comma-separated integers taken by modulo from the range [from, to],
  // inclusive.
  auto list = [&](std::size_t count, int from, int to) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
      text += (i ? ", " : "") + std::to_string(from + static_cast<int>(gen() % static_cast<unsigned>(to - from + 1)));
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string graph = c.graph;
    // "uint8[40, 24] W" also contains "int8[40, 24] W", so both checks are needed to tell signed
    // weights from unsigned ones.
    const bool signedWeights =
        graph.find("int8[40, 24] W") != std::string::npos && graph.find("uint8[40, 24] W") == std::string::npos;
    // The lambda replaces the first occurrence of a placeholder. When a case has no such
    // placeholder, the text is left as it is.
    auto fill = [&](const std::string& key, const std::string& text) {
      if (const auto at = graph.find(key); at != std::string::npos) graph.replace(at, key.size(), text);
    };
    fill("WEIGHTS", signedWeights ? list(40 * 24, -128, 127) : list(40 * 24, 0, 255));
    fill("ZEROS", list(24, 0, 255));
    std::string scales;
    // The scales grow by 0.0001 per column, from 0.001 to 0.0033 at column 23.
    for (int j = 0; j < 24; ++j) scales += (j ? ", " : "") + std::to_string(0.001 + 0.0001 * j);
    fill("SCALES", scales);
    voxl::testing::SmallModel model;
    model.onnxText = "<ir_version: 8, opset_import: [\"\" : 17]>\ng " + graph;
    const auto rewritten = load(model, true), plain = load(model, false);
    EXPECT_EQ(ops(*rewritten.graph), c.fused);
    Tensor a = Tensor::allocate(c.aType, c.aShape);
    // Random raw bytes are written whether the element type is int8 or uint8, so every bit pattern
    // can occur.
    for (std::int64_t i = 0; i < a.count; ++i) static_cast<std::uint8_t*>(a.data)[i] = static_cast<std::uint8_t>(gen());
    std::vector<Tensor> inputs{a};
    // Only the case with per-row input zero points takes a second input. Its values are -60, -10
    // and 40, one for each row.
    if (graph.find("az) =>") != std::string::npos) {
      Tensor az = Tensor::allocate(ElementType::i8, {3});
      for (std::int64_t i = 0; i < 3; ++i) az.as<std::int8_t>()[i] = static_cast<std::int8_t>(i * 50 - 60);
      inputs.push_back(az);
    }
    const auto want = runGraph(*plain.graph, inputs);
    WorkerPool pool(3);
    const auto got = runGraph(*rewritten.graph, inputs, nullptr, &pool, 4);
    ASSERT_EQ(got[0].shape, want[0].shape);
    ASSERT_EQ(got[0].type, want[0].type);
    EXPECT_EQ(std::memcmp(got[0].data, want[0].data, want[0].bytes()), 0);
  }
}

// Several predictions running one prepared product at once (each with its own
// scratchpad) give exactly what one caller gets.
// With a pool, a large product is cut into blocks of columns (float) or rows (integer;
// columns when the rows are too few), the last one shorter, each multiplied on its own
// thread; a small product stays whole. Either way the result is the one thread's.
TEST(ProductFusion, productsCutIntoBlocksMatchOneThread) {
  // K = 512 is the inner length shared by the float product and both integer products.
  constexpr int K = 512;
  std::mt19937 gen(41);
  // Seven workers plus the caller allow up to eight threads, which covers every thread count in
  // the cases.
  WorkerPool pool(7);
  // Few rows run the float column blocks one after the other; more rows run them on the
  // workers, cut by rows too when there are more threads than column blocks. Eight rows
  // of 1024 columns are work for two threads: the integer products are cut by columns.
  struct Cut {
    std::int64_t rows;
    int threads;
    // N is 256 columns unless a case gives another value.
    std::int64_t n = 256;
  };
  for (const Cut c : {Cut{8, 4}, Cut{37, 4}, Cut{203, 4}, Cut{8, 8}, Cut{203, 8}, Cut{8, 8, 1024}}) {
    const std::int64_t N = c.n;
    SCOPED_TRACE(std::to_string(c.rows) + " rows, " + std::to_string(c.threads) + " threads, " + std::to_string(N) +
                 " columns");
    std::string quantized;
    // The int8 weights take values from -127 to 127.
    for (std::int64_t i = 0; i < K * N; ++i)
      quantized += (i ? "," : "") + std::to_string(static_cast<int>(gen() % 255) - 127);
    const std::string r = std::to_string(c.rows), n = std::to_string(N);
    voxl::testing::SmallModel model;
    // The float input has a symbolic row count R, so the same graph also accepts the 3-row call
    // below. The uint8 input `a` has a fixed row count. The outputs are the fused float product y,
    // the dynamically quantized product q, and the plain integer product i.
    model.onnxText = "<ir_version: 8, opset_import: [\"\" : 17]>\ng (float[R, 512] x, uint8[" + r +
                     ", 512] a) => (float[R, " + n + "] y, float[R, " + n + "] q, int32[" + r + ", " + n +
                     "] i)\n<int8[512, " + n + "] Q = {" + quantized + R"(}, float Qs = {0.01}> {
      h = MatMul(x, W)
      b = Add(h, B)
      s = Sigmoid(b)
      y = Mul(b, s)
      xq, xs, xz = DynamicQuantizeLinear(x)
      acc = MatMulInteger(xq, Q, xz)
      f = Cast<to = 1>(acc)
      qs = Mul(xs, Qs)
      q = Mul(f, qs)
      i = MatMulInteger(a, Q)
    })";
    // W and B are given as initializers, separate from the int8 constant Q written into the text.
    model.initializers = {weight("W", {K, N}, 42), weight("B", {N}, 43)};
    const auto loaded = load(model, true);
    Tensor a = Tensor::allocate(ElementType::u8, {c.rows, K});
    for (std::int64_t k = 0; k < a.count; ++k) a.as<std::uint8_t>()[k] = static_cast<std::uint8_t>(gen());
    const std::vector<Tensor> inputs{floats({c.rows, K}, 44), a};
    const auto got = runGraph(*loaded.graph, inputs, nullptr, &pool, c.threads);
    // Calls of another row count on as many threads share the float weights packed once.
    runGraph(*loaded.graph, {floats({3, K}, 45), a}, nullptr, &pool, c.threads);
    int floatProducts = 0;
    for (const auto& node : loaded.graph->nodes)
      if (node.op.starts_with("PreparedMatMul+")) {
        ++floatProducts;
        EXPECT_EQ(packedWeightCopies(node), 1.0);
      }
    EXPECT_EQ(floatProducts, 1);
    // The reference is one caller with no pool.
    const auto want = runGraph(*loaded.graph, inputs);
    // The two float outputs y and q are compared within rounding. The integer output i is compared
    // byte for byte.
    expectClose({got[0], got[1]}, {want[0], want[1]}, 1e-5);
    EXPECT_EQ(std::memcmp(got[2].data, want[2].data, want[2].bytes()), 0);
  }
}

TEST(ProductFusion, concurrentCallersOfOnePreparedProductGetIdenticalResults) {
  // The float product, a depthwise convolution and the quantized product (int8 weights
  // written into the text).
  std::mt19937 gen(36);
  // 512·64 int8 weights in -127 to 127 are written into the model text as the quantized product's
  // constant.
  std::string quantized;
  for (int i = 0; i < 512 * 64; ++i) quantized += (i ? ", " : "") + std::to_string(static_cast<int>(gen() % 255) - 127);
  voxl::testing::SmallModel model;
  model.onnxText = R"(<ir_version: 8, opset_import: ["" : 17]>
    g (float[96, 512] x, float[1, 256, 96] a) => (float[96, 384] y, float[1, 256, 96] c, float[96, 64] q)
    <int8[512, 64] Q = {)" +
                   quantized + R"(}, float Qs = {0.01}> {
      h = MatMul(x, W)
      s = Sigmoid(h)
      y = Mul(h, s)
      c = Conv<group = 256, pads = [4, 4]>(a, D, B)
      xq, xs, xz = DynamicQuantizeLinear(x)
      acc = MatMulInteger(xq, Q, xz)
      f = Cast<to = 1>(acc)
      qs = Mul(xs, Qs)
      q = Mul(f, qs)
    })";
  // D is a depthwise kernel: with group = 256, each of the 256 channels has its own 9-tap filter.
  model.initializers = {weight("W", {512, 384}, 31), weight("D", {256, 1, 9}, 32), weight("B", {256}, 33)};
  const auto loaded = load(model, true);
  // Without VNNI the quantized pattern stays, its integer product prepared.
  ASSERT_EQ(ops(*loaded.graph), onednn::hasVnni() ? "DynamicQuantizedMatMul PreparedConv PreparedMatMul+Swish"
                                                  : "Cast DynamicQuantizeLinear Mul Mul PreparedConv "
                                                    "PreparedMatMul+Swish PreparedMatMulInteger");
  const std::vector<Tensor> inputs{floats({96, 512}, 34), floats({1, 256, 96}, 35)};
  // Each pass runs without a pool, with one or two threads per call.
  for (int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    // One caller's result comes first and is the reference for every concurrent run.
    const auto want = runGraph(*loaded.graph, inputs, nullptr, nullptr, threads);
    // Each caller counts only in its own slot, so no two threads write the same counter.
    std::vector<int> mismatches(4, 0);
    {
      std::vector<std::jthread> callers;
      for (std::size_t t = 0; t < 4; ++t)
        callers.emplace_back([&, t] {
          // Four callers each run ten rounds on the same loaded graph at once.
          for (int round = 0; round < 10; ++round) {
            const auto y = runGraph(*loaded.graph, inputs, nullptr, nullptr, threads);
            for (std::size_t o = 0; o < y.size(); ++o)
              if (std::memcmp(y[o].data, want[o].data, want[o].bytes()) != 0) ++mismatches[t];
          }
        });
    }
    for (std::size_t t = 0; t < 4; ++t) EXPECT_EQ(mismatches[t], 0) << "caller " << t;
  }
}

}  // namespace
}  // namespace platform::ml::internal
