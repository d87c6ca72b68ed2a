#pragma once
// Small graphs for tests of the runtime's load-time rewrites: a graph written in ONNX
// text, loaded with or without the rewrites, its node kinds, and seeded inputs.
//
//   auto plain = loadGraphText("g (float[4] x) => (float[4] y) { y = Relu(x) }", false);
//   auto inputs = seededGraphInputs(*plain.graph, 5);

#include <string>
#include <vector>

#include "platform/ml/internal/Graph.h"

namespace voxl::testing {

// Loads `text` (a graph, or a whole model starting with its "<ir_version ...>" header;
// a bare graph gets IR version 8 and operator set 17), rewritten when `rewrite`.
platform::ml::internal::LoadedGraph loadGraphText(const std::string& text, bool rewrite);

// The op of every node, in execution order.
std::vector<std::string> graphOps(const platform::ml::internal::Graph& graph);

// Normally distributed values (mean 0, `deviation`) from `seed` for every input of the
// graph, float or double, all of fixed shape.
std::vector<platform::ml::internal::Tensor> seededGraphInputs(const platform::ml::internal::Graph& graph, unsigned seed,
                                                              double deviation = 1.0);

}  // namespace voxl::testing
