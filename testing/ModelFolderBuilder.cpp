/*
 * Turns a graph in ONNX text syntax, with optional extra weights, into a serialised ModelProto and
 * writes it into a `<name>.mlmodelc` folder. onnxModelBytes parses the text, then appends each
 * initializer to the parsed graph as raw tensor data before serialising. The writeModelFolder
 * overloads call it and write model.onnx, a fixed coremldata.bin and, only for a non-empty
 * description, description.json. The string_view overloads wrap their text in a SmallModel with no
 * initializers.
 */
#include "testing/ModelFolderBuilder.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include <onnx/defs/parser.h>
#include <onnx/onnx_pb.h>
#pragma GCC diagnostic pop

#include "platform/ml/MLMultiArrayDataType.h"

namespace voxl::testing {

std::string onnxModelBytes(const SmallModel& model) {
  onnx::ModelProto proto;
  const std::string text(model.onnxText);
  auto status = onnx::OnnxParser::Parse(proto, text.c_str());
  // The message starts with "ONNX text does not parse", which the builder's test looks for.
  if (!status.IsOK()) throw std::runtime_error("ONNX text does not parse: " + status.ErrorMessage());
  // Initializers join the graph after parsing, so nodes in the text may use a name the text never
  // defines, as the test's `w` does.
  for (const auto& init : model.initializers) {
    auto* t = proto.mutable_graph()->add_initializer();
    t->set_name(init.name);
    for (auto d : init.shape) t->add_dims(d);
    if (init.asFloat16) {
      t->set_data_type(onnx::TensorProto::FLOAT16);
      // Two bytes per element, e.g. 3 values give 6 bytes; each float is converted by
      // floatToFloat16 and copied in host byte order.
      std::string raw(init.values.size() * 2, '\0');
      for (std::size_t i = 0; i < init.values.size(); ++i) {
        const std::uint16_t h = platform::ml::floatToFloat16(init.values[i]);
        std::memcpy(raw.data() + 2 * i, &h, 2);
      }
      t->set_raw_data(raw);
    } else {
      t->set_data_type(onnx::TensorProto::FLOAT);
      // The float32 values are copied as they lie in memory, four bytes each.
      t->set_raw_data(std::string(reinterpret_cast<const char*>(init.values.data()), init.values.size() * 4));
    }
  }
  std::string bytes;
  if (!proto.SerializeToString(&bytes)) throw std::runtime_error("cannot serialise the ONNX model");
  return bytes;
}

std::string onnxModelBytes(std::string_view onnxText) {
  return onnxModelBytes(SmallModel{std::string(onnxText), {}, {}});
}

std::filesystem::path writeModelFolder(const std::filesystem::path& parent, const std::string& name,
                                       const SmallModel& model) {
  // create_directories also makes `parent` and does nothing when the folder exists.
  const auto folder = parent / (name + ".mlmodelc");
  std::filesystem::create_directories(folder);
  auto write = [&](const char* file, const std::string& content) {
    std::ofstream out(folder / file, std::ios::binary);
    out << content;
    // A failed open leaves the stream failed too, so this one check covers opening and writing.
    if (!out.flush()) throw std::runtime_error("cannot write " + (folder / file).string());
  };
  write("model.onnx", onnxModelBytes(model));
  write("coremldata.bin", "voxl-mlmodelc 1\n");
  // The description is written as given, unchecked, so a test can supply invalid JSON.
  if (!model.descriptionJson.empty()) write("description.json", model.descriptionJson);
  return folder;
}

std::filesystem::path writeModelFolder(const std::filesystem::path& parent, const std::string& name,
                                       std::string_view onnxText, std::string_view descriptionJson) {
  return writeModelFolder(parent, name, SmallModel{std::string(onnxText), {}, std::string(descriptionJson)});
}

}  // namespace voxl::testing
