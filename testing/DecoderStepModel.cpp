/*
 * Generates the text ONNX graph of one decoder step. Each layer projects the running state h into
 * q, k and v and appends k and v to its past caches along axis 1 to form the present caches. It
 * then runs scaled dot-product attention over every cached position, adds a residual, applies a
 * ReLU feed-forward and adds a second residual. The last layer's state goes through Tanh to give
 * y. All weights are [rows, cols] initializers drawn from seededUniform(layout.seed).
 */
#include "testing/DecoderStepModel.h"

#include <cmath>
#include <string>

#include "testing/SeededUniform.h"

namespace voxl::testing {

SmallModel decoderStepModel(const DecoderStepLayout& layout) {
  const std::string w = std::to_string(layout.width);
  SmallModel model;
  std::string inputs = "float[1, 1, " + w + "] x", outputs = "float[1, 1, " + w + "] y", body;
  auto next = seededUniform(layout.seed);
  // Each value is (next() - 0.5) scaled by 2/sqrt(rows), e.g. a factor of 0.25 for 64 rows, stored
  // row-major.
  auto weight = [&](const std::string& name, std::int64_t rows, std::int64_t cols) {
    std::vector<float> values(static_cast<std::size_t>(rows * cols));
    const float scale = 2.0f / std::sqrt(static_cast<float>(rows));
    for (auto& v : values) v = (next() - 0.5f) * scale;
    model.initializers.push_back({name, {rows, cols}, std::move(values), false});
  };
  // Attention scale 1/sqrt(width), 0.125 for width 64. It is written into the graph as the
  // constant "scale" through std::to_string, which keeps six decimals.
  const float scale = 1.0f / std::sqrt(static_cast<float>(layout.width));
  std::string h = "x";
  for (int l = 0; l < layout.layers; ++l) {
    const std::string i = std::to_string(l);
    // T and U are symbolic dimensions; U is T + 1 because the step's key and value are
    // concatenated onto the cache.
    inputs += ", float[1, T, " + w + "] past_k" + i + ", float[1, T, " + w + "] past_v" + i;
    outputs += ", float[1, U, " + w + "] present_k" + i + ", float[1, U, " + w + "] present_v" + i;
    for (const char* name : {"wq", "wk", "wv", "wo"}) weight(name + i, layout.width, layout.width);
    weight("w1_" + i, layout.width, layout.feedForward);
    weight("w2_" + i, layout.feedForward, layout.width);
    body += "q" + i + " = MatMul(" + h + ", wq" + i + ")\n";
    body += "k" + i + " = MatMul(" + h + ", wk" + i + ")\n";
    body += "v" + i + " = MatMul(" + h + ", wv" + i + ")\n";
    body += "present_k" + i + " = Concat <axis = 1> (past_k" + i + ", k" + i + ")\n";
    body += "present_v" + i + " = Concat <axis = 1> (past_v" + i + ", v" + i + ")\n";
    body += "kt" + i + " = Transpose <perm = [0, 2, 1]> (present_k" + i + ")\n";
    body += "s" + i + " = MatMul(q" + i + ", kt" + i + ")\n";
    body += "ss" + i + " = Mul(s" + i + ", scale)\n";
    body += "a" + i + " = Softmax <axis = -1> (ss" + i + ")\n";
    body += "c" + i + " = MatMul(a" + i + ", present_v" + i + ")\n";
    body += "o" + i + " = MatMul(c" + i + ", wo" + i + ")\n";
    body += "r" + i + " = Add(" + h + ", o" + i + ")\n";
    body += "f" + i + " = MatMul(r" + i + ", w1_" + i + ")\n";
    body += "g" + i + " = Relu(f" + i + ")\n";
    body += "e" + i + " = MatMul(g" + i + ", w2_" + i + ")\n";
    body += "h" + i + " = Add(r" + i + ", e" + i + ")\n";
    // Each layer reads the previous layer's output; with zero layers y is just Tanh(x).
    h = "h" + i;
  }
  body += "y = Tanh(" + h + ")\n";
  model.onnxText = "<ir_version: 8, opset_import: [\"\" : 17]>\nstep (" + inputs + ") => (" + outputs +
                   ") {\nscale = Constant <value = float {" + std::to_string(scale) + "}> ()\n" + body + "}";
  return model;
}

}  // namespace voxl::testing
