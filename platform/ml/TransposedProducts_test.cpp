// Transposes around a MatMul fused at load give what the graph as written gives, for
// the layouts attention uses and for those the product has to copy.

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

// Each case pairs a graph with the main graph's operators expected after the fusing load.
TEST(TransposedProducts, rewrittenGraphsMatchTheGraphAsWritten) {
  struct Case {
    const char* name;
    const char* graph;
    std::vector<std::string> ops;  // the main graph's operators after the rewrite
  };
  // The expected lists show Transposes on either operand or on the result folding into one
  // MatMulTransposed, a Mul by a constant folding in as well where one follows, and Constant nodes
  // not listed; the last three cases keep Transpose and MatMul because the transposed value or
  // product is also read elsewhere, or because one Transpose feeds both operands.
  const Case cases[] = {
      {"one query row against keys split by head",
       R"(g (float[1,1,4,8] q, float[1,6,4,8] k) => (float[1,4,1,6] y) {
            qt = Transpose <perm = [0, 2, 1, 3]> (q)
            kt = Transpose <perm = [0, 2, 3, 1]> (k)
            y = MatMul(qt, kt) })",
       {"MatMulTransposed"}},
      {"weights times values split by head, result merged back",
       R"(g (float[1,4,3,6] p, float[1,6,4,8] v) => (float[1,3,4,8] y) {
            vt = Transpose <perm = [0, 2, 1, 3]> (v)
            o = MatMul(p, vt)
            y = Transpose <perm = [0, 2, 1, 3]> (o) })",
       {"MatMulTransposed"}},
      {"a whole attention step, heads split by Reshape and Transpose",
       R"(g (float[1,1,32] q, float[1,5,32] k, float[1,5,32] v) => (float[1,1,32] y) {
            shape = Constant <value = int64[4] {1, -1, 4, 8}> ()
            merged = Constant <value = int64[3] {1, -1, 32}> ()
            qr = Reshape(q, shape)
            qt = Transpose <perm = [0, 2, 1, 3]> (qr)
            kr = Reshape(k, shape)
            kt = Transpose <perm = [0, 2, 3, 1]> (kr)
            vr = Reshape(v, shape)
            vt = Transpose <perm = [0, 2, 1, 3]> (vr)
            s = MatMul(qt, kt)
            w = Softmax <axis = -1> (s)
            o = MatMul(w, vt)
            ot = Transpose <perm = [0, 2, 1, 3]> (o)
            y = Reshape(ot, merged) })",
       {"Reshape", "Reshape", "Reshape", "MatMulTransposed", "Softmax", "MatMulTransposed", "Reshape"}},
      {"scores scaled by a constant, then weights times values",
       R"(g (float[1,6,4,8] q, float[1,6,4,8] k, float[1,4,6,6] p, float[1,6,4,8] v) => (float[1,4,6,6] s, float[1,6,4,8] y) {
            scale = Constant <value = float {0.35355339}> ()
            qt = Transpose <perm = [0, 2, 1, 3]> (q)
            kt = Transpose <perm = [0, 2, 3, 1]> (k)
            raw = MatMul(qt, kt)
            s = Mul(scale, raw)
            vt = Transpose <perm = [0, 2, 1, 3]> (v)
            o = MatMul(p, vt)
            os = Mul(o, scale)
            y = Transpose <perm = [0, 2, 1, 3]> (os) })",
       {"MatMulTransposed", "MatMulTransposed", "Transpose"}},
      {"one row scaled (the vector path)",
       R"(g (float[1,1,4,8] q, float[1,6,4,8] k) => (float[1,4,1,6] y) {
            half = Constant <value = float[1] {0.5}> ()
            qt = Transpose <perm = [0, 2, 1, 3]> (q)
            kt = Transpose <perm = [0, 2, 3, 1]> (k)
            raw = MatMul(qt, kt)
            y = Mul(raw, half) })",
       {"MatMulTransposed"}},
      {"many rows per head, both operands transposed, split across the pool",
       R"(g (float[1,128,8,64] q, float[1,128,8,64] k) => (float[1,128,8,128] y) {
            qt = Transpose <perm = [0, 2, 1, 3]> (q)
            kt = Transpose <perm = [0, 2, 3, 1]> (k)
            s = MatMul(qt, kt)
            y = Transpose <perm = [0, 2, 1, 3]> (s) })",
       {"MatMulTransposed"}},
      {"a transposed matrix on the left, default perm",
       R"(g (float[5,3] a, float[5,4] b) => (float[3,4] y) { at = Transpose(a) y = MatMul(at, b) })",
       {"MatMulTransposed"}},
      {"neither rows nor columns contiguous (copied)",
       R"(g (float[2,3,4] a, float[3,5] b) => (float[4,2,5] y) {
            at = Transpose <perm = [2, 0, 1]> (a)
            y = MatMul(at, b) })",
       {"MatMulTransposed"}},
      {"a vector times a transposed matrix",
       R"(g (float[8] a, float[6,8] b) => (float[6] y) { bt = Transpose(b) y = MatMul(a, bt) })",
       {"MatMulTransposed"}},
      {"a transposed matrix times a vector",
       R"(g (float[8,6] a, float[8] b) => (float[6] y) { at = Transpose(a) y = MatMul(at, b) })",
       {"MatMulTransposed"}},
      {"batch axes broadcast",
       R"(g (float[1,4,8] a, float[2,1,8,5] b) => (float[2,4,1,5] y) {
            at = Transpose <perm = [1, 0, 2]> (a)
            y = MatMul(at, b) })",
       {"MatMulTransposed"}},
      {"a result transposed so its rows are strided (copied after)",
       R"(g (float[2,3,4] a, float[4,5] b) => (float[5,2,3] y) {
            o = MatMul(a, b)
            y = Transpose <perm = [2, 0, 1]> (o) })",
       {"MatMulTransposed"}},
      {"double precision (transposed as written)",
       R"(g (double[1,3,2,4] a, double[1,2,4,3] b) => (double[1,2,3,3] y) {
            at = Transpose <perm = [0, 2, 1, 3]> (a)
            o = MatMul(at, b)
            y = Transpose <perm = [0, 2, 1, 3]> (o) })",
       {"MatMulTransposed"}},
      {"a transposed operand read elsewhere stays",
       R"(g (float[5,3] a, float[5,4] b) => (float[3,4] y, float[3,5] at) { at = Transpose(a) y = MatMul(at, b) })",
       {"Transpose", "MatMul"}},
      {"a product that is a graph output stays",
       R"(g (float[3,5] a, float[5,4] b) => (float[4,3] y, float[3,4] o) { o = MatMul(a, b) y = Transpose(o) })",
       {"MatMul", "Transpose"}},
      {"one Transpose for both operands stays",
       R"(g (float[4,4] a) => (float[4,4] y) { at = Transpose(a) y = MatMul(at, at) })",
       {"Transpose", "MatMul"}},
  };
  // Three workers, used for the second run of each fused graph.
  WorkerPool pool(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedGraph plain, fused;
    // A case whose loads report false is skipped.
    if (!loadBothWays(c.graph, plain, fused)) continue;
    // The operator list must match in order.
    EXPECT_EQ(graphOps(*fused.graph), c.ops);
    // Seed 7 inputs, shaped by the plain graph and fed to both graphs.
    const auto inputs = seededGraphInputs(*plain.graph, 7);
    const auto want = runGraph(*plain.graph, inputs);
    // The fused graph runs once with no pool and once on the pool, each checked within 1e-4 of the
    // plain result.
    for (WorkerPool* p : {static_cast<WorkerPool*>(nullptr), &pool})
      expectOutputsClose(runGraph(*fused.graph, inputs, nullptr, p), want, 1e-4, p ? " on the pool" : "");
  }
}

// perm [0, 0] is not a permutation, yet it still folds into MatMulTransposed at load; the error
// must appear when the graph runs and carry the Transpose's wording.
TEST(TransposedProducts, aWrongPermFailsAsTheTransposeWould) {
  const auto loaded = loadGraphText(
      R"(g (float[2,3] a, float[2,4] b) => (float[3,4] y) { at = Transpose <perm = [0, 0]> (a) y = MatMul(at, b) })",
      true);
  ASSERT_EQ(graphOps(*loaded.graph), std::vector<std::string>{"MatMulTransposed"});
  const auto inputs = seededGraphInputs(*loaded.graph, 1);
  try {
    // Returning from the run at all is a failure.
    runGraph(*loaded.graph, inputs);
    ADD_FAILURE() << "ran";
  } catch (const std::exception& e) {
    // Only the phrase is checked, so the rest of the message may vary.
    EXPECT_NE(std::string(e.what()).find("is not a permutation"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace platform::ml::internal
