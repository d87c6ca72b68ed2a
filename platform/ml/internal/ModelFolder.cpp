/*
 * Reads model files under a size cap and turns a loaded graph, plus an optional JSON description,
 * into the model's feature descriptions. describe first parses and strictly checks the JSON: every
 * object rejects unknown keys. It then pairs each "states" entry with a graph input and output.
 * Every graph input and output that no state claims becomes a multi-array feature, starting from
 * the graph's dims and types and narrowed by the JSON's overrides. Creator metadata from the graph
 * is merged with the JSON's. Any problem throws invalidModel tagged with `where`.
 */
#include "platform/ml/internal/ModelFolder.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/files/RegularFile.h"
#include "platform/ml/MLError.h"

namespace platform::ml::internal {

std::vector<std::byte> readFile(const std::filesystem::path& path, std::size_t maxBytes, const std::string& where) {
  using platform::files::FileReadError;
  const std::string name = path.filename().string();
  try {
    // Checked on the opened file: a folder, a device or a FIFO in the file's place is
    // refused with what it is, and never read.
    const platform::files::RegularFile file = platform::files::RegularFile::open(path);
    // The size is checked before the buffer is allocated, so an oversized file costs no memory.
    if (file.size() > maxBytes) {
      throw MLError::invalidModel(where, name + " is larger than " + std::to_string(maxBytes) + " bytes");
    }
    std::vector<std::byte> bytes(static_cast<std::size_t>(file.size()));
    std::size_t done = 0;
    while (done < bytes.size()) {
      // pread at an explicit offset does not use or move the file's position.
      const ssize_t n = ::pread(file.fd(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      // A result of 0 means end of file before the size taken at open, for example a file that
      // shrank. It fails instead of returning short data.
      if (n <= 0) throw MLError::invalidModel(where, "cannot read " + name);
      done += static_cast<std::size_t>(n);
    }
    return bytes;
  } catch (const FileReadError& error) {
    switch (error.kind()) {
      case FileReadError::Kind::isFolder: throw MLError::invalidModel(where, name + " is a folder, not a file");
      case FileReadError::Kind::notRegular: throw MLError::invalidModel(where, name + " is not a regular file");
      case FileReadError::Kind::tooLarge:
        throw MLError::invalidModel(where, name + " is larger than " + std::to_string(maxBytes) + " bytes");
      default: throw MLError::invalidModel(where, "cannot read " + name + ": " + std::strerror(error.error()));
    }
  }
}

namespace {

using nlohmann::json;

[[noreturn]] void bad(const std::string& where, const std::string& detail) {
  throw MLError::invalidModel(where, "description.json: " + detail);
}

// Also rejects anything that is not an object. An empty object passes.
void onlyKeys(const json& object, std::initializer_list<const char*> keys, const std::string& what,
              const std::string& where) {
  if (!object.is_object()) bad(where, what + " must be an object");
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (const char* k : keys) known = known || key == k;
    if (!known) bad(where, what + " has an unknown key \"" + key + "\"");
  }
}

// Every entry must be a non-negative integer. An empty array gives a rank-0 shape.
std::vector<std::int64_t> readShape(const json& j, const std::string& what, const std::string& where) {
  if (!j.is_array()) bad(where, what + " must be an array of sizes");
  std::vector<std::int64_t> shape;
  for (const auto& d : j) {
    if (!d.is_number_integer() || d.get<std::int64_t>() < 0) bad(where, what + " holds a size that is not a count");
    shape.push_back(d.get<std::int64_t>());
  }
  return shape;
}

MLMultiArrayDataType readDataType(const json& j, const std::string& what, const std::string& where) {
  if (!j.is_string()) bad(where, what + " dataType must be a string");
  auto t = dataTypeFromName(j.get<std::string>());
  if (!t) bad(where, what + " dataType \"" + j.get<std::string>() + "\" is not float16, float32, float64 or int32");
  return *t;
}

// Whether a shape agrees with the graph's dims (-1 matches any size).
bool agrees(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& dims) {
  // Ranks must be equal. For example, [1,3,224,224] agrees with dims [-1,3,-1,-1], but
  // [1,4,224,224] does not.
  if (shape.size() != dims.size()) return false;
  for (std::size_t i = 0; i < dims.size(); ++i)
    if (dims[i] >= 0 && shape[i] != dims[i]) return false;
  return true;
}

// Fully known dims give a fixed shape. Otherwise each unknown dim gets the range [unknownMin, -1],
// with -1 as an open maximum, and a default size of at least 1. For example, dims [-1,80] with
// unknownMin 1 give shape [1,80] and ranges {1,-1}, {80,80}.
MLMultiArrayConstraint graphConstraint(const ValueInfo& v, MLMultiArrayDataType type, std::int64_t unknownMin) {
  MLMultiArrayConstraint c;
  c.dataType = type;
  bool fixed = true;
  for (auto d : v.dims) fixed = fixed && d >= 0;
  if (fixed) {
    c.shape = v.dims;
    return c;
  }
  c.shapeConstraint.type = MLMultiArrayShapeConstraint::Type::range;
  for (auto d : v.dims) {
    c.shape.push_back(d >= 0 ? d : std::max<std::int64_t>(unknownMin, 1));
    c.shapeConstraint.sizeRangeForDimension.push_back(d >= 0 ? MLMultiArrayShapeConstraint::SizeRange{d, d}
                                                             : MLMultiArrayShapeConstraint::SizeRange{unknownMin, -1});
  }
  return c;
}

}  // namespace

ModelFolderContents describe(LoadedGraph loaded, const std::string& descriptionJson, const std::string& where) {
  json doc = json::object();
  // An empty description acts as an empty object: every feature keeps the graph's own dims and
  // types.
  if (!descriptionJson.empty()) {
    try {
      doc = json::parse(descriptionJson);
    } catch (const json::exception& e) {
      bad(where, std::string("not valid JSON (") + e.what() + ")");
    }
  }
  onlyKeys(doc, {"metadata", "inputs", "outputs", "states"}, "the document", where);
  const Graph& graph = *loaded.graph;
  // A missing section becomes an empty object, so the type checks below accept its absence.
  auto section = [&](const char* key) { return doc.contains(key) ? doc[key] : json::object(); };
  const json inputsDoc = section("inputs"), outputsDoc = section("outputs"), statesDoc = section("states");
  if (!inputsDoc.is_object()) bad(where, "\"inputs\" must be an object");
  if (!outputsDoc.is_object()) bad(where, "\"outputs\" must be an object");

  // Linear search; the first graph input with the name wins.
  auto inputIndex = [&](const std::string& name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < graph.inputs.size(); ++i)
      if (graph.inputs[i].name == name) return i;
    return std::nullopt;
  };
  auto outputIndex = [&](const std::string& name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < graph.outputs.size(); ++i)
      if (graph.outputs[i].name == name) return i;
    return std::nullopt;
  };

  ModelFolderContents contents;
  std::set<std::size_t> stateInputs, stateOutputs;
  std::vector<MLFeatureDescription> stateDescriptions;
  if (!statesDoc.is_object()) bad(where, "\"states\" must be an object");
  // For example, {"h": {"output": "h_out"}} makes graph input h and graph output h_out one state.
  // The state must have a fixed shape, and no graph value may serve two states.
  for (const auto& [name, entry] : statesDoc.items()) {
    onlyKeys(entry, {"output"}, "state \"" + name + "\"", where);
    const auto in = inputIndex(name);
    if (!in) bad(where, "state \"" + name + "\" is not a graph input");
    if (!entry.contains("output") || !entry["output"].is_string()) bad(where, "state \"" + name + "\" needs an output");
    const auto out = outputIndex(entry["output"].get<std::string>());
    if (!out) bad(where, "state \"" + name + "\" names an output the graph does not have");
    const ValueInfo& v = graph.inputs[*in];
    for (auto d : v.dims)
      if (d < 0) bad(where, "state \"" + name + "\" must have a fixed shape");
    if (stateInputs.count(*in) || stateOutputs.count(*out)) bad(where, "state \"" + name + "\" reuses a value");
    stateInputs.insert(*in);
    stateOutputs.insert(*out);
    MLFeatureDescription d;
    d.name = name;
    d.type = MLFeatureType::state;
    d.stateConstraint = MLStateConstraint{v.dims, toDataType(v.type)};
    contents.states.push_back({d, *in, *out});
    stateDescriptions.push_back(std::move(d));
  }

  // Names are checked before any feature is built, so a typo or a state's value fails at once
  // instead of being ignored.
  for (const auto& [name, entry] : inputsDoc.items())
    if (!inputIndex(name) || stateInputs.count(*inputIndex(name)))
      bad(where, "\"inputs\" names \"" + name + "\", which is not a graph input");
  for (const auto& [name, entry] : outputsDoc.items())
    if (!outputIndex(name) || stateOutputs.count(*outputIndex(name)))
      bad(where, "\"outputs\" names \"" + name + "\", which is not a graph output");

  std::vector<MLFeatureDescription> inputs, outputs;
  for (std::size_t i = 0; i < graph.inputs.size(); ++i) {
    if (stateInputs.count(i)) continue;
    const ValueInfo& v = graph.inputs[i];
    // Inputs must have a shape, while an output without one is still described (see below).
    if (!v.hasShape) throw MLError::invalidModel(where, "graph input '" + v.name + "' has no shape");
    MLFeatureDescription d;
    d.name = v.name;
    d.type = MLFeatureType::multiArray;
    d.isOptional = v.hasDefault;
    MLMultiArrayConstraint c = graphConstraint(v, toDataType(v.type), 1);
    if (inputsDoc.contains(v.name)) {
      const json& entry = inputsDoc[v.name];
      const std::string what = "input \"" + v.name + "\"";
      onlyKeys(entry, {"dataType", "shape", "enumeratedShapes", "shapeRanges"}, what, where);
      if (entry.contains("dataType")) c.dataType = readDataType(entry["dataType"], what, where);
      // Adds up the three booleans to count which of the shape options are given.
      const int given = entry.contains("shape") + entry.contains("enumeratedShapes") + entry.contains("shapeRanges");
      if (given > 1) bad(where, what + " gives more than one of shape, enumeratedShapes, shapeRanges");
      if (entry.contains("shape")) {
        c.shape = readShape(entry["shape"], what + " shape", where);
        // An explicit shape drops any range from the graph and makes the input fixed. It may fill
        // in dims the graph leaves as -1.
        c.shapeConstraint = {};
        if (!agrees(c.shape, v.dims)) bad(where, what + " shape contradicts the graph");
      } else if (entry.contains("enumeratedShapes")) {
        const json& list = entry["enumeratedShapes"];
        if (!list.is_array() || list.empty()) bad(where, what + " enumeratedShapes must be a non-empty array");
        c.shapeConstraint = {};
        c.shapeConstraint.type = MLMultiArrayShapeConstraint::Type::enumerated;
        for (const auto& s : list) {
          auto shape = readShape(s, what + " enumeratedShapes", where);
          if (!agrees(shape, v.dims)) bad(where, what + " enumerated shape contradicts the graph");
          c.shapeConstraint.enumeratedShapes.push_back(std::move(shape));
        }
        // The first enumerated shape becomes the default shape.
        c.shape = c.shapeConstraint.enumeratedShapes.front();
      } else if (entry.contains("shapeRanges")) {
        const json& list = entry["shapeRanges"];
        if (!list.is_array() || list.size() != v.dims.size())
          bad(where, what + " shapeRanges needs one [min, max] per dimension");
        c.shapeConstraint = {};
        c.shapeConstraint.type = MLMultiArrayShapeConstraint::Type::range;
        c.shape.clear();
        for (std::size_t k = 0; k < list.size(); ++k) {
          const json& r = list[k];
          if (!r.is_array() || r.size() != 2 || !r[0].is_number_integer() || !r[1].is_number_integer())
            bad(where, what + " shapeRanges entries must be [min, max]");
          const auto lo = r[0].get<std::int64_t>(), hi = r[1].get<std::int64_t>();
          if (lo < 0 || (hi != -1 && hi < lo)) bad(where, what + " shapeRanges has an empty range");
          // A dim the graph fixes must have exactly the range [d, d]. For example, dims [-1,80]
          // with [[1,512],[80,80]] give default shape [1,80].
          if (v.dims[k] >= 0 && (lo != v.dims[k] || hi != v.dims[k]))
            bad(where, what + " shapeRanges contradicts the graph");
          c.shapeConstraint.sizeRangeForDimension.push_back({lo, hi});
          c.shape.push_back(lo);
        }
      }
    }
    d.multiArrayConstraint = std::move(c);
    contents.inputs.push_back({d, i});
    inputs.push_back(std::move(d));
  }
  for (std::size_t i = 0; i < graph.outputs.size(); ++i) {
    if (stateOutputs.count(i)) continue;
    const ValueInfo& v = graph.outputs[i];
    MLFeatureDescription d;
    d.name = v.name;
    d.type = MLFeatureType::multiArray;
    // Outputs of unknown type are described as float32. Unknown dims get a lower bound of 0, not
    // 1, though the default size stays 1.
    MLMultiArrayConstraint c = graphConstraint(v, v.hasType ? toDataType(v.type) : MLMultiArrayDataType::float32, 0);
    // Without a graph shape the constraint is marked as a range rather than fixed, whatever dims
    // graphConstraint saw.
    if (!v.hasShape) c.shapeConstraint.type = MLMultiArrayShapeConstraint::Type::range;
    if (outputsDoc.contains(v.name)) {
      const json& entry = outputsDoc[v.name];
      const std::string what = "output \"" + v.name + "\"";
      // Outputs take only a data type; shapes come from the graph alone.
      onlyKeys(entry, {"dataType"}, what, where);
      if (entry.contains("dataType")) c.dataType = readDataType(entry["dataType"], what, where);
    }
    d.multiArrayConstraint = std::move(c);
    contents.outputs.push_back({d, i});
    outputs.push_back(std::move(d));
  }

  MLModelMetadata metadata;
  // The graph's own properties come first; JSON creatorDefined entries with the same key replace
  // them.
  metadata.creatorDefined = loaded.metadataProps;
  if (doc.contains("metadata")) {
    const json& m = doc["metadata"];
    onlyKeys(m, {"author", "versionString", "license", "description", "creatorDefined"}, "\"metadata\"", where);
    // A key that is absent leaves the field as it was.
    auto text = [&](const char* key, std::string& field) {
      if (!m.contains(key)) return;
      if (!m[key].is_string()) bad(where, std::string("metadata ") + key + " must be a string");
      field = m[key].get<std::string>();
    };
    text("author", metadata.author);
    text("versionString", metadata.versionString);
    text("license", metadata.license);
    text("description", metadata.description);
    if (m.contains("creatorDefined")) {
      if (!m["creatorDefined"].is_object()) bad(where, "metadata creatorDefined must be an object");
      for (const auto& [key, value] : m["creatorDefined"].items()) {
        if (!value.is_string()) bad(where, "metadata creatorDefined \"" + key + "\" must be a string");
        metadata.creatorDefined[key] = value.get<std::string>();
      }
    }
  }
  contents.description =
      MLModelDescription(std::move(inputs), std::move(outputs), std::move(stateDescriptions), std::move(metadata));
  // Moved last, after every use of graph and loaded.metadataProps above.
  contents.graph = std::move(loaded);
  return contents;
}

}  // namespace platform::ml::internal
