#pragma once
// Small models for tests and benchmarks: a graph written in ONNX's text syntax becomes a
// `<Name>.mlmodelc` folder the model runtime loads (coremldata.bin, model.onnx and,
// when given, description.json; the format is in platform/ml/README.md).
//
//   voxl::testing::TempDir dir;
//   auto folder = voxl::testing::writeModelFolder(dir.path(), "Tiny", R"(
//     <ir_version: 8, opset_import: ["" : 17]>
//     tiny (float[1, 4] x) => (float[1, 4] y) { y = Relu(x) }
//   )");
//   auto model = platform::ml::MLModel::load(folder);
//
// Text syntax in short: `<ir_version: 8, opset_import: ["" : 17]>`, then
// `name (inputs) => (outputs) <initializers> { nodes }`. Types: float, float16, double,
// int32, int64, bool; dims may be symbolic (`float[N, 80]`). A node is
// `out = Op <attr = value> (in1, in2)`; constants `c = Constant <value = float[2] {1, 2}> ()`;
// an input with an initializer is `float[2] w = {0.5, 1}`; an unused optional input is
// left empty (`Op(x, , z)`). The parser takes no float16 literals, `inf`, `nan`, `.5`
// or names with `.` or `/`: give large or float16 weights as `initializers` instead.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace voxl::testing {

// A weight added to the graph after parsing (too large, or float16, for the text).
struct ModelInitializer {
  std::string name;
  std::vector<std::int64_t> shape;
  std::vector<float> values;  // one per element
  bool asFloat16 = false;     // stored as float16 (rounded to nearest even)
};

struct SmallModel {
  std::string onnxText;
  std::vector<ModelInitializer> initializers;
  std::string descriptionJson;  // written as description.json when not empty (as is: may be invalid on purpose)
};

// The binary ONNX model (ModelProto) of a graph in text syntax. Throws
// std::runtime_error with the parser's message when the text does not parse.
std::string onnxModelBytes(const SmallModel& model);
std::string onnxModelBytes(std::string_view onnxText);

// Writes `<parent>/<name>.mlmodelc` and returns its path.
std::filesystem::path writeModelFolder(const std::filesystem::path& parent, const std::string& name,
                                       const SmallModel& model);
std::filesystem::path writeModelFolder(const std::filesystem::path& parent, const std::string& name,
                                       std::string_view onnxText, std::string_view descriptionJson = {});

}  // namespace voxl::testing
