// Every operator the executor runs, each on a small graph with hand-computed results.

#include <gtest/gtest.h>

#include <cmath>

#include "platform/ml/MLError.h"
#include "platform/ml/MLModel.h"
#include "testing/OperatorCases.h"

namespace platform::ml {
namespace {

using Input = voxl::testing::OperatorInput;
using Case = voxl::testing::OperatorCase;
using voxl::testing::runOperatorGraph;

// Each constant is chosen so that its exponential is a whole number (exp(kLn2) = 2, exp(kLn3) = 3,
// exp(kLn5) = 5). That makes the expected results exact fractions: Sigmoid(ln 3) = 3/(1+3) = 0.75,
// Tanh(ln 2) = (2 - 1/2)/(2 + 1/2) = 0.6, and Softmax({0, ln 2, ln 5}) = {1, 2, 5}/8.
const double kLn2 = std::log(2.0), kLn3 = std::log(3.0), kLn5 = std::log(5.0);

// Each case gives a name, a graph in text form, the named inputs with their shapes and row-major
// values, and then the expected output shape and values. Every expected number is worked by hand
// from the inputs.
TEST(Operators, computeHandCheckedValues) {
  // Some worked rows. MatMul row [1,2,3] times the columns of b gives 1+0+3 = 4 and 0+2+3 = 5.
  // Gemm takes a times bᵀ = [[1,1],[0,1]], so row [1,2] gives [1,3]; alpha doubles it to [2,6] and
  // 0.5·c adds [0.5,1.5]. In Slice, start -1 is index 9 and step -3 gives 9, 6, 3, 0. Reshape
  // {0,-1} keeps dim 2 and infers 12/2 = 6. In ArgMax, the tie 7,2,7 gives index 0, or index 2
  // with select_last_index. Cast to = 6 is int32.
  const Case cases[] = {
      {"MatMul",
       "g (float[2,3] a, float[3,2] b) => (float[2,2] y) { y = MatMul(a, b) }",
       {{"a", {2, 3}, {1, 2, 3, 4, 5, 6}}, {"b", {3, 2}, {1, 0, 0, 1, 1, 1}}},
       {2, 2},
       {4, 5, 10, 11}},
      {"MatMul single row (gemv)",
       "g (float[1,3] a, float[3,2] b) => (float[1,2] y) { y = MatMul(a, b) }",
       {{"a", {1, 3}, {1, 2, 3}}, {"b", {3, 2}, {1, 0, 0, 1, 1, 1}}},
       {1, 2},
       {4, 5}},
      {"MatMul 1-D left",
       "g (float[3] a, float[3,2] b) => (float[2] y) { y = MatMul(a, b) }",
       {{"a", {3}, {1, 2, 3}}, {"b", {3, 2}, {1, 0, 0, 1, 1, 1}}},
       {2},
       {4, 5}},
      {"MatMul batch broadcast",
       "g (float[2,1,2] a, float[2,2] b) => (float[2,1,2] y) { y = MatMul(a, b) }",
       {{"a", {2, 1, 2}, {1, 2, 3, 4}}, {"b", {2, 2}, {1, 1, 0, 1}}},
       {2, 1, 2},
       {1, 3, 3, 7}},
      {"Gemm transB alpha beta C",
       R"(g (float[2,2] a, float[2,2] b, float[2] c) => (float[2,2] y) {
         y = Gemm <transB = 1, alpha = 2.0, beta = 0.5> (a, b, c) })",
       {{"a", {2, 2}, {1, 2, 3, 4}}, {"b", {2, 2}, {1, 0, 1, 1}}, {"c", {2}, {1, 3}}},
       {2, 2},
       {2 + 0.5, 6 + 1.5, 6 + 0.5, 14 + 1.5}},
      {"Add broadcast",
       "g (float[2,3] a, float[3] b) => (float[2,3] y) { y = Add(a, b) }",
       {{"a", {2, 3}, {1, 2, 3, 4, 5, 6}}, {"b", {3}, {10, 20, 30}}},
       {2, 3},
       {11, 22, 33, 14, 25, 36}},
      {"Sub two-sided broadcast",
       "g (float[2,1] a, float[1,3] b) => (float[2,3] y) { y = Sub(a, b) }",
       {{"a", {2, 1}, {1, 2}}, {"b", {1, 3}, {1, 2, 3}}},
       {2, 3},
       {0, -1, -2, 1, 0, -1}},
      {"Mul",
       "g (float[3] a, float[1] b) => (float[3] y) { y = Mul(a, b) }",
       {{"a", {3}, {1, -2, 3}}, {"b", {1}, {-2}}},
       {3},
       {-2, 4, -6}},
      {"Div",
       "g (float[2] a, float[2] b) => (float[2] y) { y = Div(a, b) }",
       {{"a", {2}, {1, 9}}, {"b", {2}, {4, -3}}},
       {2},
       {0.25, -3}},
      {"Relu", "g (float[3] x) => (float[3] y) { y = Relu(x) }", {{"x", {3}, {-1, 0, 2}}}, {3}, {0, 0, 2}},
      {"Sigmoid",
       "g (float[3] x) => (float[3] y) { y = Sigmoid(x) }",
       {{"x", {3}, {0, kLn3, -200}}},
       {3},
       {0.5, 0.75, 0}},
      {"Tanh", "g (float[2] x) => (float[2] y) { y = Tanh(x) }", {{"x", {2}, {0, kLn2}}}, {2}, {0, 0.6}},
      {"Exp", "g (float[2] x) => (float[2] y) { y = Exp(x) }", {{"x", {2}, {0, kLn2}}}, {2}, {1, 2}},
      {"Log", "g (float[2] x) => (float[2] y) { y = Log(x) }", {{"x", {2}, {1, 4}}}, {2}, {0, 2 * kLn2}},
      {"Softmax last axis",
       "g (float[1,3] x) => (float[1,3] y) { y = Softmax(x) }",
       {{"x", {1, 3}, {0, kLn2, kLn5}}},
       {1, 3},
       {0.125, 0.25, 0.625}},
      {"LogSoftmax",
       "g (float[1,3] x) => (float[1,3] y) { y = LogSoftmax(x) }",
       {{"x", {1, 3}, {0, kLn2, kLn5}}},
       {1, 3},
       {std::log(0.125), std::log(0.25), std::log(0.625)}},
      {"ArgMax",
       "g (float[2,3] x) => (int64[2] y) { y = ArgMax <axis = 1, keepdims = 0> (x) }",
       {{"x", {2, 3}, {1, 5, 3, 7, 2, 7}}},
       {2},
       {1, 0}},
      {"ArgMax last index",
       R"(g (float[2,3] x) => (int64[2,1] y) {
         y = ArgMax <axis = 1, select_last_index = 1> (x) })",
       {{"x", {2, 3}, {1, 5, 3, 7, 2, 7}}},
       {2, 1},
       {1, 2}},
      {"Reshape 0 and -1",
       R"(g (float[2,3,2] x) => (float[2,6] y) {
         s = Constant <value = int64[2] {0, -1}> ()
         y = Reshape(x, s) })",
       {{"x", {2, 3, 2}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}},
       {2, 6},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"Transpose",
       "g (float[2,3] x) => (float[3,2] y) { y = Transpose <perm = [1, 0]> (x) }",
       {{"x", {2, 3}, {1, 2, 3, 4, 5, 6}}},
       {3, 2},
       {1, 4, 2, 5, 3, 6}},
      {"Concat",
       "g (float[2,1] a, float[2,2] b) => (float[2,3] y) { y = Concat <axis = -1> (a, b) }",
       {{"a", {2, 1}, {1, 2}}, {"b", {2, 2}, {3, 4, 5, 6}}},
       {2, 3},
       {1, 3, 4, 2, 5, 6}},
      {"Slice negative step from the end",
       R"(g (float[10] x) => (float[4] y) {
         st = Constant <value = int64[1] {-1}> ()
         en = Constant <value = int64[1] {-9223372036854775807}> ()
         ax = Constant <value = int64[1] {0}> ()
         sp = Constant <value = int64[1] {-3}> ()
         y = Slice(x, st, en, ax, sp) })",
       {{"x", {10}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}},
       {4},
       {9, 6, 3, 0}},
      {"Slice 2-D clamped",
       R"(g (float[3,4] x) => (float[2,2] y) {
         st = Constant <value = int64[2] {1, 1}> ()
         en = Constant <value = int64[2] {100, 4}> ()
         sp = Constant <value = int64[2] {1, 2}> ()
         ax = Constant <value = int64[2] {0, 1}> ()
         y = Slice(x, st, en, ax, sp) })",
       {{"x", {3, 4}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}},
       {2, 2},
       {5, 7, 9, 11}},
      {"Gather negative index",
       R"(g (float[3,2] x) => (float[2,2] y) {
         i = Constant <value = int64[2] {-1, 0}> ()
         y = Gather <axis = 0> (x, i) })",
       {{"x", {3, 2}, {1, 2, 3, 4, 5, 6}}},
       {2, 2},
       {5, 6, 1, 2}},
      {"Gather axis 1 scalar index",
       R"(g (float[2,3] x) => (float[2] y) {
         i = Constant <value = int64 {2}> ()
         y = Gather <axis = 1> (x, i) })",
       {{"x", {2, 3}, {1, 2, 3, 4, 5, 6}}},
       {2},
       {3, 6}},
      {"Squeeze",
       R"(g (float[1,3,1] x) => (float[3,1] y) {
         a = Constant <value = int64[1] {0}> ()
         y = Squeeze(x, a) })",
       {{"x", {1, 3, 1}, {1, 2, 3}}},
       {3, 1},
       {1, 2, 3}},
      {"Unsqueeze",
       R"(g (float[3] x) => (float[1,3,1] y) {
         a = Constant <value = int64[2] {0, -1}> ()
         y = Unsqueeze(x, a) })",
       {{"x", {3}, {1, 2, 3}}},
       {1, 3, 1},
       {1, 2, 3}},
      {"Cast truncates toward zero",
       "g (float[3] x) => (int32[3] y) { y = Cast <to = 6> (x) }",
       {{"x", {3}, {1.7, -1.7, 2}}},
       {3},
       {1, -1, 2}},
      {"Pow",
       "g (float[3] a, float[3] b) => (float[3] y) { y = Pow(a, b) }",
       {{"a", {3}, {3, 4, 2}}, {"b", {3}, {2, 0.5, -1}}},
       {3},
       {9, 2, 0.5}},
      {"Sqrt", "g (float[2] x) => (float[2] y) { y = Sqrt(x) }", {{"x", {2}, {9, 2.25}}}, {2}, {3, 1.5}},
      {"Shape",
       "g (float[2,3,4] x) => (int64[2] y) { y = Shape <start = 1> (x) }",
       {{"x", {2, 3, 4}, {}}},
       {2},
       {3, 4}},
      {"Constant and Identity",
       R"(g (float[1] x) => (float[2] y) {
         c = Constant <value = float[2] {1.5, -2}> ()
         y = Identity(c) })",
       {{"x", {1}, {0}}},
       {2},
       {1.5, -2}},
      {"ReduceMean",
       "g (float[2,3] x) => (float[2] y) { y = ReduceMean <axes = [1], keepdims = 0> (x) }",
       {{"x", {2, 3}, {1, 2, 3, 4, 5, 6}}},
       {2},
       {2, 5}},
      {"ReduceSum axes input",
       R"(g (float[2,3] x) => (float[1,3] y) {
         a = Constant <value = int64[1] {0}> ()
         y = ReduceSum(x, a) })",
       {{"x", {2, 3}, {1, 2, 3, 4, 5, 6}}},
       {1, 3},
       {5, 7, 9}},
      {"ReduceSum all axes",
       "g (float[2,3] x) => (float[1,1] y) { y = ReduceSum(x) }",
       {{"x", {2, 3}, {1, 2, 3, 4, 5, 6}}},
       {1, 1},
       {21}},
  };
  // The helper runs each case and compares its output shape and values with the hand-computed
  // ones.
  voxl::testing::expectOperatorCases(cases);
}

// Softmax before operator set 13 flattens at the axis; from 13 it works on one axis.
TEST(Operators, softmaxFollowsItsOperatorSet) {
  // The exponentials of these inputs are {1, 3, 2, 2}. Their sum over all four is 8, and each
  // axis-1 pair sums to a small integer, so both interpretations of the axis give exact fractions.
  const std::vector<Input> in{{"x", {1, 2, 2}, {0, kLn3, kLn2, kLn2}}};
  const char* graph = "g (float[1,2,2] x) => (float[1,2,2] y) { y = Softmax <axis = 1> (x) }";
  // With operator set 11 the tensor is flattened at axis 1 into one row of four. Softmax then runs
  // over all of it: {1, 3, 2, 2}/8.
  MLMultiArray legacy = runOperatorGraph(graph, in, 11).multiArray("y");
  const double legacyExpected[] = {1.0 / 8, 3.0 / 8, 2.0 / 8, 2.0 / 8};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(legacy.value(i), legacyExpected[i], 1e-6);
  // From operator set 13, Softmax runs along axis 1 only, pairing x[0,0,j] with x[0,1,j]. For j =
  // 0, {1, 2}/3 gives 1/3 at index 0 and 2/3 at index 2. For j = 1, {3, 2}/5 gives 3/5 at index 1
  // and 2/5 at index 3.
  MLMultiArray current = runOperatorGraph(graph, in, 13).multiArray("y");
  const double currentExpected[] = {1.0 / 3, 3.0 / 5, 2.0 / 3, 2.0 / 5};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(current.value(i), currentExpected[i], 1e-6);
}

// Inputs that are out of range must make the run throw, not return data. The expected shape and
// values of these cases are left empty because they are never read.
TEST(Operators, badIndicesAndShapesAreErrors) {
  // Valid Gather indices on size 3 are -3 to 2, so 3 and -4 each fall outside by one. Perm [1, 2]
  // names axis 2 of a rank-2 tensor. Six elements cannot become four. MatMul's inner dims are 3
  // against 2. The second integer divisor is 0. A rank-2 Softmax accepts axes -2 to 1 only.
  const Case cases[] = {
      {"Gather index past the end",
       R"(g (float[3] x) => (float[1] y) {
         i = Constant <value = int64[1] {3}> ()
         y = Gather(x, i) })",
       {{"x", {3}, {1, 2, 3}}},
       {},
       {}},
      {"Gather index before the start",
       R"(g (float[3] x) => (float[1] y) {
         i = Constant <value = int64[1] {-4}> ()
         y = Gather(x, i) })",
       {{"x", {3}, {1, 2, 3}}},
       {},
       {}},
      {"Transpose perm out of range",
       "g (float[2,3] x) => (float[3,2] y) { y = Transpose <perm = [1, 2]> (x) }",
       {{"x", {2, 3}, {1, 2, 3, 4, 5, 6}}},
       {},
       {}},
      {"Reshape to a different count",
       R"(g (float[6] x) => (float[4] y) {
         s = Constant <value = int64[1] {4}> ()
         y = Reshape(x, s) })",
       {{"x", {6}, {1, 2, 3, 4, 5, 6}}},
       {},
       {}},
      {"MatMul inner dims",
       "g (float[2,3] a, float[2,2] b) => (float[2,2] y) { y = MatMul(a, b) }",
       {{"a", {2, 3}, {1, 2, 3, 4, 5, 6}}, {"b", {2, 2}, {1, 0, 0, 1}}},
       {},
       {}},
      {"Slice step 0",
       R"(g (float[3] x) => (float[1] y) {
         st = Constant <value = int64[1] {0}> ()
         en = Constant <value = int64[1] {3}> ()
         ax = Constant <value = int64[1] {0}> ()
         sp = Constant <value = int64[1] {0}> ()
         y = Slice(x, st, en, ax, sp) })",
       {{"x", {3}, {1, 2, 3}}},
       {},
       {}},
      {"Integer division by zero",
       R"(g (int32[2] a, int32[2] b) => (int32[2] y) { y = Div(a, b) })",
       {{"a", {2}, {1, 2}}, {"b", {2}, {1, 0}}},
       {},
       {}},
      {"Axis out of range",
       "g (float[2,3] x) => (float[2,3] y) { y = Softmax <axis = 2> (x) }",
       {{"x", {2, 3}, {1, 2, 3, 4, 5, 6}}},
       {},
       {}},
  };
  // Each case must fail as a prediction failure and name the failing node in its message. When no
  // error is thrown, ADD_FAILURE records the failure and the loop goes on to the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      runOperatorGraph(c.graph, c.inputs);
      ADD_FAILURE() << "no error";
    } catch (const MLError& e) {
      // An exception of any other type is not caught here; it leaves the test, and gtest reports
      // the test as failed.
      EXPECT_EQ(e.kind(), MLError::Kind::predictionFailed) << e.what();
      EXPECT_NE(std::string(e.what()).find("Prediction failed: node"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace platform::ml
