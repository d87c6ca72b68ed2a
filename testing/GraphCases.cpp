/*
 * Helpers for the tests of load-time graph rewrites. Text becomes model bytes through
 * onnxModelBytes, and the runtime's loadGraph loads them with rewrites on or off. The plain and
 * rewritten graphs can then run on the same seeded inputs and be compared with expectOutputsClose.
 * loadBothWays turns a load exception into a gtest failure instead of letting it escape.
 */
#include "testing/GraphCases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <random>
#include <span>
#include <stdexcept>

#include "testing/ModelFolderBuilder.h"

namespace voxl::testing {

using platform::ml::internal::ElementType;
using platform::ml::internal::Tensor;

platform::ml::internal::LoadedGraph loadGraphText(const std::string& text, bool rewrite) {
  // Any occurrence of "ir_version" marks the text as a whole model. Otherwise the IR 8 / operator
  // set 17 header is put in front.
  const bool whole = text.find("ir_version") != std::string::npos;
  const std::string bytes = onnxModelBytes(whole ? text : "<ir_version: 8, opset_import: [\"\" : 17]>\n" + text);
  return platform::ml::internal::loadGraph(std::as_bytes(std::span(bytes.data(), bytes.size())), "test graph", {},
                                           rewrite);
}

std::vector<std::string> graphOps(const platform::ml::internal::Graph& graph) {
  std::vector<std::string> ops;
  for (const auto& node : graph.nodes) ops.push_back(node.op);
  return ops;
}

std::vector<Tensor> seededGraphInputs(const platform::ml::internal::Graph& graph, unsigned seed, double deviation) {
  // One seed always yields the same values, so plain and rewritten graphs given inputs from the
  // same seed see identical data.
  std::mt19937 random(seed);
  std::normal_distribution<double> d(0.0, deviation);
  std::vector<Tensor> inputs;
  for (const auto& in : graph.inputs) {
    if (in.type != ElementType::f32 && in.type != ElementType::f64)
      throw std::invalid_argument("graph input '" + in.name + "' is neither float nor double");
    // Inputs are filled in declaration order from one generator, so reordering the inputs changes
    // every value drawn.
    Tensor t = Tensor::allocate(in.type, in.dims);
    for (std::int64_t i = 0; i < t.count; ++i) {
      if (t.type == ElementType::f64) t.as<double>()[i] = d(random);
      else t.as<float>()[i] = static_cast<float>(d(random));
    }
    inputs.push_back(std::move(t));
  }
  return inputs;
}

bool loadBothWays(const std::string& text, platform::ml::internal::LoadedGraph& plain,
                  platform::ml::internal::LoadedGraph& rewritten) {
  try {
    plain = loadGraphText(text, false);
    rewritten = loadGraphText(text, true);
    return true;
  } catch (const std::exception& e) {
    // ADD_FAILURE records the failure without leaving the test; the false result lets the caller
    // stop.
    ADD_FAILURE() << e.what();
    return false;
  }
}

void expectOutputsClose(const std::vector<Tensor>& got, const std::vector<Tensor>& want, double tolerance,
                        const std::string& what) {
  // In this void helper, a failed ASSERT returns from the helper only, not from the calling test.
  ASSERT_EQ(got.size(), want.size()) << what;
  auto valueAt = [](const Tensor& t, std::int64_t i) {
    return t.type == ElementType::f64 ? t.as<double>()[i] : static_cast<double>(t.as<float>()[i]);
  };
  for (std::size_t k = 0; k < want.size(); ++k) {
    ASSERT_EQ(got[k].shape, want[k].shape) << "output " << k << what;
    ASSERT_EQ(got[k].type, want[k].type) << "output " << k << what;
    ASSERT_TRUE(want[k].type == ElementType::f32 || want[k].type == ElementType::f64) << "output " << k << what;
    double worst = 0;
    for (std::int64_t i = 0; i < want[k].count; ++i) {
      const double w = valueAt(want[k], i), g = valueAt(got[k], i);
      // The error is relative, with a floor of 1e-3 added to the divisor. Example: want 2.0 and
      // got 2.001 gives 0.001 / 2.001 ≈ 5e-4. Want 0 and got 1e-6 gives 1e-3.
      worst = std::max(worst, std::fabs(g - w) / (1e-3 + std::fabs(w)));
    }
    // Only the worst element of each output is compared and reported.
    EXPECT_LT(worst, tolerance) << "output " << k << what;
  }
}

}  // namespace voxl::testing
