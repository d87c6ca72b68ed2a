#pragma once
// Graphs written in ONNX text, loaded straight into the runtime's checked form, for the
// tests of load-time rewrites: load a graph with and without its rewrites, list the
// operators left, and make seeded inputs.
//
//   const auto plain = voxl::testing::loadGraphText(body, false);
//   const auto fused = voxl::testing::loadGraphText(body, true);
//   EXPECT_EQ(voxl::testing::graphOps(*fused.graph), (std::vector<std::string>{"Swish"}));
//   const auto inputs = voxl::testing::seededGraphInputs(*plain.graph, 7);

#include <string>
#include <vector>

#include "platform/ml/internal/Graph.h"

namespace voxl::testing {

// `text` is a whole model in ONNX text, or a graph alone (it then imports operator set
// 17). Throws what loading throws.
platform::ml::internal::LoadedGraph loadGraphText(const std::string& text, bool rewrite);

// The operators of the graph's nodes, in execution order.
std::vector<std::string> graphOps(const platform::ml::internal::Graph& graph);

// Normally distributed values (mean 0) for every input of the graph, each of the fixed
// shape the graph declares. Throws std::invalid_argument for an input that is neither
// float nor double.
std::vector<platform::ml::internal::Tensor> seededGraphInputs(const platform::ml::internal::Graph& graph, unsigned seed,
                                                              double deviation = 1.0);

// Loads `text` as written and with its rewrites; a load that throws is a test failure
// (false).
bool loadBothWays(const std::string& text, platform::ml::internal::LoadedGraph& plain,
                  platform::ml::internal::LoadedGraph& rewritten);

// Expects `got` to match `want` output for output: the same shapes and element types,
// float or double values within `tolerance` relative (below 1e-3 in size, absolute
// to 1e-3). `what` names the run in messages.
void expectOutputsClose(const std::vector<platform::ml::internal::Tensor>& got,
                        const std::vector<platform::ml::internal::Tensor>& want, double tolerance,
                        const std::string& what = {});

}  // namespace voxl::testing
