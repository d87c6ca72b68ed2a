/*
 * Builds PocketTTS test models as ONNX-syntax graph text handed to writeModelFolder, plus the raw
 * bytes of a safetensors voice file. writeShapedModel turns feature names and shapes into a graph
 * whose outputs are zero-filled constants. writeMimiEncoder averages the absolute audio over 125
 * frames of 1920 samples and widens each mean across the requested width. voiceSafetensors packs
 * one cache and one offset tensor per layer behind a length-prefixed JSON header.
 */
#include "testing/PocketTtsModelBuilder.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "testing/ModelFolderBuilder.h"

namespace voxl::testing {
namespace {

// Joins the dimensions with ", ", so {2, 1, 512} gives "2, 1, 512" and an empty shape gives "".
std::string dims(const std::vector<std::int64_t>& shape) {
  std::string out;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out;
}

}  // namespace

std::filesystem::path writeShapedModel(const std::filesystem::path& parent, const std::string& name,
                                       const std::vector<ShapedFeature>& inputs,
                                       const std::vector<ShapedFeature>& outputs) {
  // When no input is given, one float input "x" of shape [1] is declared instead.
  const std::vector<ShapedFeature> declared = inputs.empty() ? std::vector<ShapedFeature>{{"x", {1}}} : inputs;
  std::string text = "<ir_version: 8, opset_import: [\"\" : 17]>\nshaped (";
  for (std::size_t i = 0; i < declared.size(); ++i) {
    if (i > 0) text += ", ";
    text += "float[" + dims(declared[i].shape) + "] " + declared[i].name;
  }
  text += ") => (";
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (i > 0) text += ", ";
    text += "float[" + dims(outputs[i].shape) + "] " + outputs[i].name;
  }
  text += ") {\n";
  // Each output gets its own Constant shape tensor, named by index so the names stay unique, fed
  // to ConstantOfShape with 0. For {"y", {2, 3}} this emits "shape0 = Constant <value = int64[2]
  // {2, 3}>" and "y = ConstantOfShape ... (shape0)". No node reads the inputs.
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const std::string shapeName = "shape" + std::to_string(i);
    text += "  " + shapeName + " = Constant <value = int64[" + std::to_string(outputs[i].shape.size()) + "] {" +
            dims(outputs[i].shape) + "}> ()\n";
    text += "  " + outputs[i].name + " = ConstantOfShape <value = float[1] {0}> (" + shapeName + ")\n";
  }
  text += "}\n";
  return writeModelFolder(parent, name, text);
}

std::filesystem::path writeMimiEncoder(const std::filesystem::path& parent, int width, bool float16) {
  const std::string w = std::to_string(width);
  std::string text = "<ir_version: 8, opset_import: [\"\" : 17]>\nencoder (float[1, 1, 240000] audio) => (" +
                     std::string(float16 ? "float16" : "float") + "[1, 125, " + w + "] conditioning) {\n" +
                     "  magnitude = Abs(audio)\n"
                     "  frameShape = Constant <value = int64[3] {1, 125, 1920}> ()\n"
                     "  frames = Reshape(magnitude, frameShape)\n"
                     "  means = ReduceMean <axes = [2], keepdims = 1> (frames)\n"
                     "  wideShape = Constant <value = int64[3] {1, 125, " +
                     w + "}> ()\n";
  // The means are float32, so the float16 branch casts the widened tensor to match the declared
  // float16 "conditioning" output.
  if (float16) {
    text += "  wide = Expand(means, wideShape)\n  conditioning = Cast <to = 10> (wide)\n}\n";
  } else {
    text += "  conditioning = Expand(means, wideShape)\n}\n";
  }
  return writeModelFolder(parent, "mimi_encoderv2", text);
}

std::string voiceSafetensors(int layers, int seq) {
  nlohmann::json header = nlohmann::json::object();
  std::string data;
  // Element count of one [2, 1, seq, 16, 64] cache; for seq 2 that is 2 * 2 * 16 * 64 = 4096
  // floats, or 16384 bytes.
  const std::size_t values = static_cast<std::size_t>(2 * seq * 16 * 64);
  for (int layer = 0; layer < layers; ++layer) {
    const std::string prefix = "transformer.layers." + std::to_string(layer) + ".self_attn/";
    std::string cache(values * 4, '\0');
    for (std::size_t k = 0; k < values; ++k) {
      // Element k of layer i holds i + k / 1000, so layer 1 element 5 is 1.005, letting tests see
      // which layer and position a value came from.
      const float value = static_cast<float>(layer) + static_cast<float>(k) / 1000.0f;
      std::memcpy(cache.data() + 4 * k, &value, 4);
    }
    // data_offsets are taken before the tensor is appended, so they are byte ranges relative to
    // the start of the data section.
    header[prefix + "cache"] = {
        {"dtype", "F32"}, {"shape", {2, 1, seq, 16, 64}}, {"data_offsets", {data.size(), data.size() + cache.size()}}};
    data += cache;
    std::string offset(8, '\0');
    const std::int64_t position = seq;
    std::memcpy(offset.data(), &position, 8);
    header[prefix + "offset"] = {{"dtype", "I64"}, {"shape", {1}}, {"data_offsets", {data.size(), data.size() + 8}}};
    data += offset;
  }
  const std::string text = header.dump();
  std::string out(8, '\0');
  // The header length goes first as 8 bytes written least significant first, whatever the host's
  // byte order.
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((text.size() >> (8 * i)) & 0xFF);
  return out + text + data;
}

}  // namespace voxl::testing
