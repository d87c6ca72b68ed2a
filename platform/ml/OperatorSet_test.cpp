// The wider operator set (convolutions, recurrences, normalisations, indexing,
// resizing, control flow), each on a small graph with hand-computed results.

#include <gtest/gtest.h>

#include <cmath>

#include "platform/ml/MLError.h"
#include "platform/ml/MLModel.h"
#include "testing/OperatorCases.h"

namespace platform::ml {
namespace {

using Case = voxl::testing::OperatorCase;

// Conv here is cross-correlation, with the kernel not flipped. In the first case x is padded to
// {0,1,2,3,4,5,0}, and stride 2 puts windows at 0, 2 and 4: 0 - 2, 2 - 4 and 4 - 0, each plus the
// bias 0.5. With dilation 2 the taps of {1, 1} are two apart, so the output has 5 - 2 = 3 entries:
// 1+3, 2+4 and 3+5.
TEST(OperatorSet, convolutions) {
  // With group 2 each channel uses its own weight: 2 * {1,2,3} and 3 * {4,5,6}. The 2-D case sums
  // each 2x2 window, e.g. 1+2+4+5 = 12. SAME_UPPER keeps length 4 by putting the one padding
  // element at the end, so the last output is 4 + 0. The strided 1x1 kernel picks the corners 1,
  // 3, 7 and 9 and doubles them. ConvTranspose with stride 2 spreads each input over two outputs.
  // With stride 1 the copies overlap: x0, x0+x1, x1+x2, x2 = 1, 3, 5, 3, each plus bias 1.
  const Case cases[] = {
      {"Conv 1-D stride, pads, bias",
       R"(g (float[1,1,5] x) => (float[1,1,3] y) {
         w = Constant <value = float[1,1,3] {1, 0, -1}> ()
         b = Constant <value = float[1] {0.5}> ()
         y = Conv <pads = [1, 1], strides = [2]> (x, w, b) })",
       {{"x", {1, 1, 5}, {1, 2, 3, 4, 5}}},
       {1, 1, 3},
       {-1.5, -1.5, 4.5}},
      {"Conv 1-D dilation",
       R"(g (float[1,1,5] x) => (float[1,1,3] y) {
         w = Constant <value = float[1,1,2] {1, 1}> ()
         y = Conv <dilations = [2]> (x, w) })",
       {{"x", {1, 1, 5}, {1, 2, 3, 4, 5}}},
       {1, 1, 3},
       {4, 6, 8}},
      {"Conv groups (depthwise)",
       R"(g (float[1,2,3] x) => (float[1,2,3] y) {
         w = Constant <value = float[2,1,1] {2, 3}> ()
         y = Conv <group = 2> (x, w) })",
       {{"x", {1, 2, 3}, {1, 2, 3, 4, 5, 6}}},
       {1, 2, 3},
       {2, 4, 6, 12, 15, 18}},
      {"Conv 2-D",
       R"(g (float[1,1,3,3] x) => (float[1,1,2,2] y) {
         w = Constant <value = float[1,1,2,2] {1, 1, 1, 1}> ()
         y = Conv(x, w) })",
       {{"x", {1, 1, 3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9}}},
       {1, 1, 2, 2},
       {12, 16, 24, 28}},
      {"Conv SAME_UPPER",
       R"(g (float[1,1,4] x) => (float[1,1,4] y) {
         w = Constant <value = float[1,1,2] {1, 1}> ()
         y = Conv <auto_pad = "SAME_UPPER"> (x, w) })",
       {{"x", {1, 1, 4}, {1, 2, 3, 4}}},
       {1, 1, 4},
       {3, 5, 7, 4}},
      {"Conv 2-D strided with pads",
       R"(g (float[1,1,3,3] x) => (float[1,1,2,2] y) {
         w = Constant <value = float[1,1,1,1] {2}> ()
         y = Conv <strides = [2, 2]> (x, w) })",
       {{"x", {1, 1, 3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9}}},
       {1, 1, 2, 2},
       {2, 6, 14, 18}},
      {"ConvTranspose stride 2",
       R"(g (float[1,1,3] x) => (float[1,1,6] y) {
         w = Constant <value = float[1,1,2] {1, 1}> ()
         y = ConvTranspose <strides = [2]> (x, w) })",
       {{"x", {1, 1, 3}, {1, 2, 3}}},
       {1, 1, 6},
       {1, 1, 2, 2, 3, 3}},
      {"ConvTranspose overlapping",
       R"(g (float[1,1,3] x) => (float[1,1,4] y) {
         w = Constant <value = float[1,1,2] {1, 1}> ()
         b = Constant <value = float[1] {1}> ()
         y = ConvTranspose(x, w, b) })",
       {{"x", {1, 1, 3}, {1, 2, 3}}},
       {1, 1, 4},
       {2, 4, 6, 4}},
  };
  // Each case gives a name, the graph text, and named inputs with shape and values. It also gives
  // the expected shape and values of output y, the first output of every graph.
  voxl::testing::expectOperatorCases(cases);
}

// Gate weights come in input, output, forget, cell order, and only the input gate has a bias
// (0.1). First step, with x = 1 and zero state: i = sigmoid(0.6) ≈ 0.6457, o = sigmoid(-0.5) ≈
// 0.3775 and the candidate is tanh(1) ≈ 0.7616. So c ≈ 0.4917 and h = o * tanh(c) ≈ 0.1720. The
// forget gate only matters from the second step.
TEST(OperatorSet, recurrences) {
  // Reversed input with direction "reverse" gives the same two values in swapped positions, and
  // layout 1 takes x as [batch, seq, input] with the same results. In the bidirectional case x is
  // [seq, batch, input], so batch 0 reads {1, -1} and batch 1 reads {2, 5}. lens {2, 1} stops
  // batch 1 after one step, so its second-step outputs are 0 and its reverse pass starts from 2. y
  // is [seq, direction, batch, hidden], and batch 0's forward values equal the first case.
  const Case cases[] = {
      {"LSTM two steps",
       R"(g (float[2,1,1] x) => (float[2,1,1,1] y, float[1,1,1] h, float[1,1,1] c) {
         w = Constant <value = float[1,4,1] {0.5, -0.5, 1, 1}> ()
         r = Constant <value = float[1,4,1] {0.3, 0.2, -0.1, 0.4}> ()
         b = Constant <value = float[1,8] {0.1, 0, 0, 0, 0, 0, 0, 0}> ()
         y, h, c = LSTM <hidden_size = 1> (x, w, r, b) })",
       {{"x", {2, 1, 1}, {1, -1}}},
       {2, 1, 1, 1},
       {0.172002584, -0.107353651}},
      {"LSTM reverse",
       R"(g (float[2,1,1] x) => (float[2,1,1,1] y) {
         w = Constant <value = float[1,4,1] {0.5, -0.5, 1, 1}> ()
         r = Constant <value = float[1,4,1] {0.3, 0.2, -0.1, 0.4}> ()
         b = Constant <value = float[1,8] {0.1, 0, 0, 0, 0, 0, 0, 0}> ()
         y = LSTM <hidden_size = 1, direction = "reverse"> (x, w, r, b) })",
       {{"x", {2, 1, 1}, {-1, 1}}},
       {2, 1, 1, 1},
       {-0.107353651, 0.172002584}},
      {"LSTM batch-first layout",
       R"(g (float[1,2,1] x) => (float[1,2,1,1] y) {
         w = Constant <value = float[1,4,1] {0.5, -0.5, 1, 1}> ()
         r = Constant <value = float[1,4,1] {0.3, 0.2, -0.1, 0.4}> ()
         b = Constant <value = float[1,8] {0.1, 0, 0, 0, 0, 0, 0, 0}> ()
         y = LSTM <hidden_size = 1, layout = 1> (x, w, r, b) })",
       {{"x", {1, 2, 1}, {1, -1}}},
       {1, 2, 1, 1},
       {0.172002584, -0.107353651}},
      {"LSTM bidirectional with sequence lengths",
       R"(g (float[2,2,1] x, int32[2] lens) => (float[2,2,2,1] y) {
         w = Constant <value = float[2,4,1] {0.5, -0.5, 1, 1, -0.2, 0.4, 0.6, -1}> ()
         r = Constant <value = float[2,4,1] {0.3, 0.2, -0.1, 0.4, 0.1, -0.3, 0.2, 0.5}> ()
         b = Constant <value = float[2,8] {0.1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}> ()
         y = LSTM <hidden_size = 1, direction = "bidirectional"> (x, w, r, b, lens) })",
       {{"x", {2, 2, 1}, {1, 2, -1, 5}}, {"lens", {2}, {2, 1}}},
       {2, 2, 2, 1},
       {0.172002584, 0.166456348, -0.033055027, -0.254368805, -0.107353651, 0, 0.158870387, 0}},
      {"GRU",
       R"(g (float[2,1,1] x) => (float[2,1,1,1] y) {
         w = Constant <value = float[1,3,1] {0.5, -0.5, 1}> ()
         r = Constant <value = float[1,3,1] {0.3, 0.2, -0.4}> ()
         b = Constant <value = float[1,6] {0, 0, 0, 0, 0, 0.5}> ()
         y = GRU <hidden_size = 1> (x, w, r, b) })",
       {{"x", {2, 1, 1}, {1, -1}}},
       {2, 1, 1, 1},
       {0.341730277, -0.178394136}},
      {"GRU linear before reset",
       R"(g (float[2,1,1] x) => (float[2,1,1,1] y) {
         w = Constant <value = float[1,3,1] {0.5, -0.5, 1}> ()
         r = Constant <value = float[1,3,1] {0.3, 0.2, -0.4}> ()
         b = Constant <value = float[1,6] {0, 0, 0, 0, 0, 0.5}> ()
         y = GRU <hidden_size = 1, linear_before_reset = 1> (x, w, r, b) })",
       {{"x", {2, 1, 1}, {1, -1}}},
       {2, 1, 1, 1},
       {0.313433173, -0.259860096}},
  };
  // In both GRU cases the only bias is the recurrent one of the candidate gate (0.5). First step,
  // with x = 1 and zero state: update z = sigmoid(0.5) ≈ 0.6225 and reset r = sigmoid(-0.5) ≈
  // 0.3775. By default the candidate is tanh(1 + 0.5) ≈ 0.9051, so h = (1 - z) * 0.9051 ≈ 0.3417.
  // With linear_before_reset the reset gate also scales that bias: tanh(1 + 0.3775 * 0.5) ≈
  // 0.8302, so h ≈ 0.3134.
  voxl::testing::expectOperatorCases(cases);
}

// LayerNormalization over {1, 2, 3, 4} has mean 2.5 and variance 1.25. The first value is (1 -
// 2.5) / sqrt(1.25 + 1e-5) ≈ -1.3416, which times scale 2 plus bias 0.5 gives ≈ -2.1833.
TEST(OperatorSet, normalisationAndActivations) {
  // In the InstanceNormalization case, channel 0 holds {1, 3} with mean 2 and variance 1, so it
  // normalises to -1 and 1 divided by sqrt(1 + 1e-5). Channel 1 holds {2, 2} with zero variance
  // and keeps only its bias 1.
  const double inv = 1 / std::sqrt(1 + 1e-5);
  // The Gelu graph computes 0.5 * x * (1 + erf(x / sqrt 2)); at x = 1 that is 0.5 * (1 + 0.6827) ≈
  // 0.8413. Max broadcasts the one-element c against both inputs. Round sends the ties -1.5 and
  // 2.5 to the even integers -2 and 2.
  const Case cases[] = {
      {"LayerNormalization",
       R"(g (float[1,4] x) => (float[1,4] y) {
         s = Constant <value = float[4] {2, 2, 2, 2}> ()
         b = Constant <value = float[4] {0.5, 0.5, 0.5, 0.5}> ()
         y = LayerNormalization(x, s, b) })",
       {{"x", {1, 4}, {1, 2, 3, 4}}},
       {1, 4},
       {-2.18327084, -0.394423613, 1.39442361, 3.18327084}},
      {"InstanceNormalization",
       R"(g (float[1,2,2] x) => (float[1,2,2] y) {
         s = Constant <value = float[2] {1, 1}> ()
         b = Constant <value = float[2] {0, 1}> ()
         y = InstanceNormalization(x, s, b) })",
       {{"x", {1, 2, 2}, {1, 3, 2, 2}}},
       {1, 2, 2},
       {-inv, inv, 1, 1}},
      {"Erf", "g (float[2] x) => (float[2] y) { y = Erf(x) }", {{"x", {2}, {0.5, 0}}}, {2}, {0.5204998778, 0}},
      {"Gelu written with Erf",
       R"(g (float[1] x) => (float[1] y) {
         k = Constant <value = float {1.41421356}> ()
         half = Constant <value = float {0.5}> ()
         one = Constant <value = float {1}> ()
         d = Div(x, k)
         e = Erf(d)
         m = Mul(x, half)
         a = Add(e, one)
         y = Mul(m, a) })",
       {{"x", {1}, {1}}},
       {1},
       {0.8413447461}},
      {"Clip",
       R"(g (float[3] x) => (float[3] y) {
         lo = Constant <value = float {0}> ()
         hi = Constant <value = float {1}> ()
         y = Clip(x, lo, hi) })",
       {{"x", {3}, {-2, 0.5, 3}}},
       {3},
       {0, 0.5, 1}},
      {"Max variadic broadcast",
       "g (float[2] a, float[2] b, float[1] c) => (float[2] y) { y = Max(a, b, c) }",
       {{"a", {2}, {1, 5}}, {"b", {2}, {3, 2}}, {"c", {1}, {0}}},
       {2},
       {3, 5}},
      {"Min",
       "g (float[2] a, float[1] c) => (float[2] y) { y = Min(a, c) }",
       {{"a", {2}, {1, -5}}, {"c", {1}, {0}}},
       {2},
       {0, -5}},
      {"Abs", "g (float[2] x) => (float[2] y) { y = Abs(x) }", {{"x", {2}, {-1.5, 2.5}}}, {2}, {1.5, 2.5}},
      {"Neg", "g (float[2] x) => (float[2] y) { y = Neg(x) }", {{"x", {2}, {-1.5, 2.5}}}, {2}, {1.5, -2.5}},
      {"Floor", "g (float[2] x) => (float[2] y) { y = Floor(x) }", {{"x", {2}, {-1.5, 2.5}}}, {2}, {-2, 2}},
      {"Ceil", "g (float[2] x) => (float[2] y) { y = Ceil(x) }", {{"x", {2}, {-1.5, 2.5}}}, {2}, {-1, 3}},
      {"Round half to even",
       "g (float[3] x) => (float[3] y) { y = Round(x) }",
       {{"x", {3}, {-1.5, 2.5, 0.6}}},
       {3},
       {-2, 2, 1}},
      {"Sin", "g (float[1] x) => (float[1] y) { y = Sin(x) }", {{"x", {1}, {M_PI / 6}}}, {1}, {0.5}},
      {"Cos", "g (float[1] x) => (float[1] y) { y = Cos(x) }", {{"x", {1}, {M_PI / 3}}}, {1}, {0.5}},
  };
  voxl::testing::expectOperatorCases(cases);
}

// In the Where case, a < b gives {T, T, F} and a > 0 gives {T, F, T}, so both is {T, F, F}. y
// therefore takes a only at position 0: {1, 2, 2}.
TEST(OperatorSet, logicAndSelection) {
  // In the second case Equal gives {F, T, F} and Not(Less) gives {F, T, T}, so Or yields {F, T,
  // T}, cast to {0, 1, 1}. Range stops before its limit: 1, 4, 7. Exclusive reverse CumSum sums
  // only the later elements: 2+3+4 = 9, 3+4 = 7, 4, then 0. TopK with largest = 0 finds the two 1s
  // and expects the lower index first: {1, 3}. Split sizes {2, 4} send {1, 2} to a and the rest to
  // y.
  const Case cases[] = {
      {"Less And Greater, Where",
       R"(g (float[3] a, float[3] b) => (float[3] y) {
         zero = Constant <value = float {0}> ()
         l = Less(a, b)
         gt = Greater(a, zero)
         both = And(l, gt)
         y = Where(both, a, b) })",
       {{"a", {3}, {1, -1, 3}}, {"b", {3}, {2, 2, 2}}},
       {3},
       {1, 2, 2}},
      {"Or, Equal, Not",
       R"(g (float[3] a, float[3] b) => (float[3] y) {
         q = Equal(a, b)
         l = Less(a, b)
         nl = Not(l)
         e = Or(q, nl)
         y = Cast <to = 1> (e) })",
       {{"a", {3}, {1, 2, 3}}, {"b", {3}, {2, 2, 2}}},
       {3},
       {0, 1, 1}},
      {"Expand",
       R"(g (float[3] x) => (float[2,3] y) {
         s = Constant <value = int64[2] {2, 3}> ()
         y = Expand(x, s) })",
       {{"x", {3}, {1, 2, 3}}},
       {2, 3},
       {1, 2, 3, 1, 2, 3}},
      {"Tile",
       R"(g (float[2] x) => (float[6] y) {
         r = Constant <value = int64[1] {3}> ()
         y = Tile(x, r) })",
       {{"x", {2}, {1, 2}}},
       {6},
       {1, 2, 1, 2, 1, 2}},
      {"Range",
       R"(g (float[1] x) => (float[3] y) {
         s = Constant <value = float {1}> ()
         l = Constant <value = float {10}> ()
         d = Constant <value = float {3}> ()
         y = Range(s, l, d) })",
       {{"x", {1}, {0}}},
       {3},
       {1, 4, 7}},
      {"CumSum",
       R"(g (float[4] x) => (float[4] y) {
         a = Constant <value = int64 {0}> ()
         y = CumSum(x, a) })",
       {{"x", {4}, {1, 2, 3, 4}}},
       {4},
       {1, 3, 6, 10}},
      {"CumSum exclusive reverse",
       R"(g (float[4] x) => (float[4] y) {
         a = Constant <value = int64 {0}> ()
         y = CumSum <exclusive = 1, reverse = 1> (x, a) })",
       {{"x", {4}, {1, 2, 3, 4}}},
       {4},
       {9, 7, 4, 0}},
      {"TopK largest",
       R"(g (float[5] x) => (float[2] y, int64[2] i) {
         k = Constant <value = int64[1] {2}> ()
         y, i = TopK(x, k) })",
       {{"x", {5}, {3, 1, 4, 1, 5}}},
       {2},
       {5, 4}},
      {"TopK smallest indices",
       R"(g (float[5] x) => (int64[2] y, float[2] v) {
         k = Constant <value = int64[1] {2}> ()
         v, y = TopK <largest = 0> (x, k) })",
       {{"x", {5}, {3, 1, 4, 1, 5}}},
       {2},
       {1, 3}},
      {"Split",
       R"(g (float[6] x) => (float[4] y, float[2] a) {
         s = Constant <value = int64[2] {2, 4}> ()
         a, y = Split(x, s) })",
       {{"x", {6}, {1, 2, 3, 4, 5, 6}}},
       {4},
       {3, 4, 5, 6}},
      {"ReduceMax",
       "g (float[2,2] x) => (float[2] y) { y = ReduceMax <axes = [1], keepdims = 0> (x) }",
       {{"x", {2, 2}, {1, 5, 7, 2}}},
       {2},
       {5, 7}},
      {"ScatterND",
       R"(g (float[8] x) => (float[8] y) {
         i = Constant <value = int64[4,1] {4, 3, 1, 7}> ()
         u = Constant <value = float[4] {9, 10, 11, 12}> ()
         y = ScatterND(x, i, u) })",
       {{"x", {8}, {1, 2, 3, 4, 5, 6, 7, 8}}},
       {8},
       {1, 11, 3, 10, 9, 6, 7, 12}},
      {"ScatterND add",
       R"(g (float[2,2] x) => (float[2,2] y) {
         i = Constant <value = int64[1,1] {1}> ()
         u = Constant <value = float[1,2] {10, 20}> ()
         y = ScatterND <reduction = "add"> (x, i, u) })",
       {{"x", {2, 2}, {1, 2, 3, 4}}},
       {2, 2},
       {1, 2, 13, 24}},
      {"ScatterElements",
       R"(g (float[1,5] x) => (float[1,5] y) {
         i = Constant <value = int64[1,2] {1, 3}> ()
         u = Constant <value = float[1,2] {1.5, 2.5}> ()
         y = ScatterElements <axis = 1> (x, i, u) })",
       {{"x", {1, 5}, {1, 2, 3, 4, 5}}},
       {1, 5},
       {1, 1.5, 3, 2.5, 5}},
      {"ConstantOfShape and Size",
       R"(g (float[2,3] x) => (float[6] y) {
         n = Size(x)
         s = Unsqueeze(n, z)
         z = Constant <value = int64[1] {0}> ()
         y = ConstantOfShape <value = float[1] {7}> (s) })",
       {{"x", {2, 3}, {}}},
       {6},
       {7, 7, 7, 7, 7, 7}},
  };
  // ScatterND writes updates 9, 10, 11 and 12 at indices 4, 3, 1 and 7. With reduction add, a
  // rank-1 index into a 2-D tensor selects a whole row: {3, 4} + {10, 20}. In the ConstantOfShape
  // case z is used before the node that makes it, so the case also expects the graph to run with
  // nodes out of dependency order. That graph turns Size(x) = 6 into shape {6}.
  voxl::testing::expectOperatorCases(cases);
}

// Pads {2, 1} are the begin and end counts. Reflect mirrors without repeating the edge (3, 2 | 1,
// 2, 3 | 2), while edge repeats the border value. A negative end pad crops, so {1, -1} with value
// 9 gives 9, 1, 2.
TEST(OperatorSet, padResizeAndIf) {
  // The empty inputs skip roi, and also scales in the sizes case. Half-pixel maps output i to (i +
  // 0.5) / 2 - 0.5, so outputs 1 and 2 land at 0.25 and 0.75 between 1 and 3, giving 1.5 and 2.5,
  // and the ends clamp. align_corners maps output i to i * (3 - 1) / (5 - 1) = i / 2, so {0, 2, 4}
  // becomes 0 to 4 in steps of 1.
  const Case cases[] = {
      {"Pad reflect",
       R"(g (float[3] x) => (float[6] y) {
         p = Constant <value = int64[2] {2, 1}> ()
         y = Pad <mode = "reflect"> (x, p) })",
       {{"x", {3}, {1, 2, 3}}},
       {6},
       {3, 2, 1, 2, 3, 2}},
      {"Pad edge",
       R"(g (float[3] x) => (float[6] y) {
         p = Constant <value = int64[2] {2, 1}> ()
         y = Pad <mode = "edge"> (x, p) })",
       {{"x", {3}, {1, 2, 3}}},
       {6},
       {1, 1, 1, 2, 3, 3}},
      {"Pad constant value, crop",
       R"(g (float[3] x) => (float[3] y) {
         p = Constant <value = int64[2] {1, -1}> ()
         v = Constant <value = float {9}> ()
         y = Pad(x, p, v) })",
       {{"x", {3}, {1, 2, 3}}},
       {3},
       {9, 1, 2}},
      {"Resize nearest",
       R"(g (float[1,1,2] x) => (float[1,1,4] y) {
         s = Constant <value = float[3] {1, 1, 2}> ()
         y = Resize <mode = "nearest"> (x, , s) })",
       {{"x", {1, 1, 2}, {1, 2}}},
       {1, 1, 4},
       {1, 1, 2, 2}},
      {"Resize linear half_pixel",
       R"(g (float[1,1,2] x) => (float[1,1,4] y) {
         s = Constant <value = float[3] {1, 1, 2}> ()
         y = Resize <mode = "linear"> (x, , s) })",
       {{"x", {1, 1, 2}, {1, 3}}},
       {1, 1, 4},
       {1, 1.5, 2.5, 3}},
      {"Resize linear align_corners by sizes",
       R"(g (float[1,3] x) => (float[1,5] y) {
         s = Constant <value = int64[2] {1, 5}> ()
         y = Resize <mode = "linear", coordinate_transformation_mode = "align_corners"> (x, , , s) })",
       {{"x", {1, 3}, {0, 2, 4}}},
       {1, 5},
       {0, 1, 2, 3, 4}},
      {"If reads outer values",
       R"(g (float[1] s, float[2] x) => (float[2] y) {
         zero = Constant <value = float {0}> ()
         c = Greater(s, zero)
         y = If <then_branch = t () => (float[2] a) { a = Add(x, x) },
                 else_branch = e () => (float[2] b) { b = Neg(x) }> (c) })",
       {{"s", {1}, {1}}, {"x", {2}, {1, 2}}},
       {2},
       {2, 4}},
      {"If else branch",
       R"(g (float[1] s, float[2] x) => (float[2] y) {
         zero = Constant <value = float {0}> ()
         c = Greater(s, zero)
         y = If <then_branch = t () => (float[2] a) { a = Add(x, x) },
                 else_branch = e () => (float[2] b) { b = Neg(x) }> (c) })",
       {{"s", {1}, {-1}}, {"x", {2}, {1, 2}}},
       {2},
       {-1, -2}},
  };
  // Both If cases run the same graph. The branches take no inputs and read x from the enclosing
  // graph, so s = 1 doubles x and s = -1 negates it.
  voxl::testing::expectOperatorCases(cases);
}

// Each graph here parses but asks for an index or size outside what its data allows. Each case is
// expected to fail when run rather than produce values.
TEST(OperatorSet, outOfRangeIndicesAreErrors) {
  // Index 4 is one past a length-4 axis, and -4 is below the -3 that a size-3 axis admits. k = 4
  // exceeds the 3 elements. Reflect padding needs a pad smaller than the dimension, and 2 equals
  // it. A 3-tap kernel over 2 unpadded frames leaves no output. Split sizes 1 + 1 do not cover 4.
  const Case cases[] = {
      {"ScatterND index past the end",
       R"(g (float[4] x) => (float[4] y) {
         i = Constant <value = int64[1,1] {4}> ()
         u = Constant <value = float[1] {1}> ()
         y = ScatterND(x, i, u) })",
       {{"x", {4}, {1, 2, 3, 4}}},
       {},
       {}},
      {"ScatterElements index past the end",
       R"(g (float[1,3] x) => (float[1,3] y) {
         i = Constant <value = int64[1,1] {-4}> ()
         u = Constant <value = float[1,1] {1}> ()
         y = ScatterElements <axis = 1> (x, i, u) })",
       {{"x", {1, 3}, {1, 2, 3}}},
       {},
       {}},
      {"TopK larger than the axis",
       R"(g (float[3] x) => (float[4] y, int64[4] i) {
         k = Constant <value = int64[1] {4}> ()
         y, i = TopK(x, k) })",
       {{"x", {3}, {1, 2, 3}}},
       {},
       {}},
      {"Reflect pad as large as the dimension",
       R"(g (float[2] x) => (float[4] y) {
         p = Constant <value = int64[2] {2, 0}> ()
         y = Pad <mode = "reflect"> (x, p) })",
       {{"x", {2}, {1, 2}}},
       {},
       {}},
      {"Conv kernel larger than the input",
       R"(g (float[1,1,2] x) => (float[1,1,1] y) {
         w = Constant <value = float[1,1,3] {1, 1, 1}> ()
         y = Conv(x, w) })",
       {{"x", {1, 1, 2}, {1, 2}}},
       {},
       {}},
      {"Split that does not add up",
       R"(g (float[4] x) => (float[1] y, float[1] z) {
         s = Constant <value = int64[2] {1, 1}> ()
         y, z = Split(x, s) })",
       {{"x", {4}, {1, 2, 3, 4}}},
       {},
       {}},
  };
  // A normal return, or an MLError of any kind other than predictionFailed, fails the case;
  // e.what() is printed alongside a kind mismatch.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      voxl::testing::runOperatorGraph(c.graph, c.inputs);
      ADD_FAILURE() << "no error";
    } catch (const MLError& e) {
      EXPECT_EQ(e.kind(), MLError::Kind::predictionFailed) << e.what();
    }
  }
}

}  // namespace
}  // namespace platform::ml
