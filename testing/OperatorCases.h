#pragma once
// Table tests of single operators: a small graph in ONNX text (the part after the header,
// its output always "y"), float inputs, and the values expected, run through the model
// runtime.
//
//   const voxl::testing::OperatorCase cases[] = {
//       {"Relu", "g (float[2] x) => (float[2] y) { y = Relu(x) }", {{"x", {2}, {-1, 2}}}, {2}, {0, 2}},
//   };
//   voxl::testing::expectOperatorCases(cases);

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/MLDictionaryFeatureProvider.h"

namespace voxl::testing {

struct OperatorInput {
  std::string name;
  std::vector<std::int64_t> shape;
  std::vector<double> values;
};

struct OperatorCase {
  const char* name;
  const char* graph;  // the body after the header; output is always "y"
  std::vector<OperatorInput> inputs;
  std::vector<std::int64_t> shape;
  std::vector<double> expected;
};

// Loads `graph` under operator set `opset` and predicts with the inputs as float32 arrays.
platform::ml::MLDictionaryFeatureProvider runOperatorGraph(const std::string& graph,
                                                           const std::vector<OperatorInput>& inputs, int opset = 17);

// Runs every case and compares its "y" with the expected shape and values; a case that
// throws is a failure with the error's text, and the next case still runs.
void expectOperatorCases(std::span<const OperatorCase> cases, double tolerance = 1e-5);

}  // namespace voxl::testing
