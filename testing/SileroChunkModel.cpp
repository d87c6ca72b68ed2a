/*
 * Builds a wrapper ONNX model that runs a Silero v5 graph over eight consecutive 512-sample
 * windows in one call. Each copy of the v5 nodes gets a "w<k>_" prefix, reads a slice of the audio
 * with 64 samples of context, and takes the state left by the copy before it. Initializers and
 * every node computed from constants alone are placed once at the top, and all copies read them
 * there. The outputs are the largest window probability and the final hidden and cell states. The
 * result is saved as "<name>.mlmodelc" holding model.onnx and a marker file.
 */
#include "testing/SileroChunkModel.h"

#include "testing/TestPaths.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include <onnx/onnx_pb.h>
#pragma GCC diagnostic pop

namespace voxl::testing {
namespace {

// The wrapper input is kContext + kWindows × kWindow = 64 + 8 × 512 = 4160 samples.
constexpr int kWindows = 8;
constexpr std::int64_t kWindow = 512;
constexpr std::int64_t kContext = 64;

// Gives every value of a copied graph (subgraphs included) a prefix, except the shared
// weights, so eight copies can live in one graph.
struct Renamer {
  // Empty names (omitted optional inputs) and names in `shared` are left as they are; prefix "w3_"
  // turns "stateN" into "w3_stateN".
  std::string prefix;
  const std::set<std::string>& shared;

  std::string operator()(const std::string& name) const {
    return name.empty() || shared.count(name) ? name : prefix + name;
  }
  // Recurses into graph attributes, so references to outer values inside branches get the same
  // prefix as the values themselves.
  void node(onnx::NodeProto& n) const {
    for (auto& in : *n.mutable_input()) in = (*this)(in);
    for (auto& out : *n.mutable_output()) out = (*this)(out);
    if (!n.name().empty()) n.set_name(prefix + n.name());
    for (auto& attribute : *n.mutable_attribute()) {
      if (attribute.has_g()) graph(*attribute.mutable_g());
      for (auto& g : *attribute.mutable_graphs()) graph(g);
    }
  }
  // Declared inputs, outputs, value_info and initializers of nested graphs are renamed too, so
  // they stay consistent with the renamed nodes.
  void graph(onnx::GraphProto& g) const {
    for (auto& v : *g.mutable_input()) v.set_name((*this)(v.name()));
    for (auto& v : *g.mutable_output()) v.set_name((*this)(v.name()));
    for (auto& v : *g.mutable_value_info()) v.set_name((*this)(v.name()));
    for (auto& t : *g.mutable_initializer()) t.set_name((*this)(t.name()));
    for (auto& n : *g.mutable_node()) node(n);
  }
};

// Nodes with graph attributes are never hoisted or dropped; only their inner nodes can be.
bool hasSubgraph(const onnx::NodeProto& n) {
  for (const auto& a : n.attribute())
    if (a.has_g() || a.graphs_size() > 0) return true;
  return false;
}

// The v5 graph keeps its weights in Constant nodes inside its branches and reorders the
// recurrent weights with Slices and Concats on them. Eight copies of that would be eight
// copies of the weights, which no longer share the cache. Every node computed from
// constants alone (at any depth) moves to the top of the wrapper instead, once; the
// copies read it from there.
void collectConstantNodes(const onnx::GraphProto& g, std::set<std::string>& constant,
                          std::vector<onnx::NodeProto>& hoisted) {
  // Passes repeat until none adds a node, so a node listed before the constants it reads is taken
  // in a later pass. Example: a Slice placed ahead of the Constant that feeds it.
  std::set<int> taken;
  for (bool changed = true; changed;) {
    changed = false;
    for (int i = 0; i < g.node_size(); ++i) {
      const auto& n = g.node(i);
      if (taken.count(i) || hasSubgraph(n) || n.output_size() == 0) continue;
      // A Constant qualifies on its own. Any other node needs at least one input, and each of its
      // non-empty inputs must already be constant.
      bool fromConstants = n.op_type() == "Constant";
      if (!fromConstants && n.input_size() > 0) {
        fromConstants = true;
        for (const auto& in : n.input())
          if (!in.empty() && !constant.count(in)) fromConstants = false;
      }
      for (const auto& out : n.output())
        if (constant.count(out)) fromConstants = false;  // a name used twice stays where it is
      if (!fromConstants) continue;
      taken.insert(i);
      hoisted.push_back(n);
      // The outputs join the constant set, which the caller also uses as `shared`, so consumers
      // can qualify and the Renamer leaves these names unprefixed.
      for (const auto& out : n.output()) constant.insert(out);
      changed = true;
    }
  }
  // Nested graphs are searched after the top level, so names made constant outside a branch count
  // inside it; their nodes are also hoisted to the wrapper top.
  for (const auto& n : g.node())
    for (const auto& a : n.attribute()) {
      if (a.has_g()) collectConstantNodes(a.g(), constant, hoisted);
      for (const auto& sub : a.graphs()) collectConstantNodes(sub, constant, hoisted);
    }
}

// Removes the hoisted nodes from a copy of the graph.
void dropHoisted(onnx::GraphProto& g, const std::set<std::string>& hoistedOutputs) {
  // Nodes are matched by their first output, the same key the caller records. The kept list is
  // rebuilt so the remaining nodes keep their order.
  google::protobuf::RepeatedPtrField<onnx::NodeProto> kept;
  for (auto& n : *g.mutable_node()) {
    if (!hasSubgraph(n) && n.output_size() > 0 && hoistedOutputs.count(n.output(0))) continue;
    for (auto& a : *n.mutable_attribute()) {
      if (a.has_g()) dropHoisted(*a.mutable_g(), hoistedOutputs);
      for (auto& sub : *a.mutable_graphs()) dropHoisted(sub, hoistedOutputs);
    }
    *kept.Add() = n;
  }
  g.mutable_node()->Swap(&kept);
}

// Empty dims make a scalar, as used for wrap_sr (16000) and the Gather indices.
void addInt64(onnx::GraphProto& g, const std::string& name, std::vector<std::int64_t> dims,
              std::vector<std::int64_t> values) {
  auto* t = g.add_initializer();
  t->set_name(name);
  t->set_data_type(onnx::TensorProto::INT64);
  for (auto d : dims) t->add_dims(d);
  for (auto v : values) t->add_int64_data(v);
}

onnx::NodeProto& addNode(onnx::GraphProto& g, const std::string& op, std::vector<std::string> inputs,
                         std::vector<std::string> outputs) {
  auto* n = g.add_node();
  n->set_op_type(op);
  for (auto& i : inputs) n->add_input(i);
  for (auto& o : outputs) n->add_output(o);
  return *n;
}

void setIntAttribute(onnx::NodeProto& n, const std::string& name, std::int64_t value) {
  auto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INT);
  a->set_i(value);
}

// Declares a float tensor input or output with fixed dimensions.
void addFloatValue(google::protobuf::RepeatedPtrField<onnx::ValueInfoProto>& list, const std::string& name,
                   std::vector<std::int64_t> dims) {
  auto* v = list.Add();
  v->set_name(name);
  auto* tensor = v->mutable_type()->mutable_tensor_type();
  tensor->set_elem_type(onnx::TensorProto::FLOAT);
  for (auto d : dims) tensor->mutable_shape()->add_dim()->set_dim_value(d);
}

}  // namespace

// Uses VOXL_CACHE_DIR when it is set and non-empty, otherwise defaultCacheDir(), then
// models/silero_vad_v5.onnx.
std::filesystem::path sileroV5Path() {
  const char* cache = std::getenv("VOXL_CACHE_DIR");
  return (cache && *cache ? std::filesystem::path(cache) : defaultCacheDir()) / "models" / "silero_vad_v5.onnx";
}

std::filesystem::path writeSileroChunkModelFolder(const std::filesystem::path& v5Graph,
                                                  const std::filesystem::path& parent, const std::string& name) {
  onnx::ModelProto v5;
  {
    std::ifstream in(v5Graph, std::ios::binary);
    // An unreadable file or a failed protobuf parse throws with the path.
    if (!in || !v5.ParseFromIstream(&in)) throw std::runtime_error("cannot read the ONNX graph " + v5Graph.string());
  }
  const auto& source = v5.graph();

  onnx::ModelProto model;
  // The v5 IR version and opset imports are kept so the copied nodes stay valid.
  model.set_ir_version(v5.ir_version());
  model.mutable_opset_import()->CopyFrom(v5.opset_import());
  model.set_producer_name("voxl-testing");
  auto& g = *model.mutable_graph();
  g.set_name("silero_chunk");

  // Initializers are copied once and marked shared; the same set seeds the constant search.
  std::set<std::string> shared;
  for (const auto& t : source.initializer()) {
    shared.insert(t.name());
    *g.add_initializer() = t;
  }
  std::vector<onnx::NodeProto> hoisted;
  collectConstantNodes(source, shared, hoisted);
  std::set<std::string> hoistedOutputs;
  for (const auto& n : hoisted) {
    hoistedOutputs.insert(n.output(0));
    *g.add_node() = n;
  }
  // Only the nodes of this copy are used; the values it expects ("input", "state", "sr") are fed
  // per window by the Slice and Identity nodes below.
  onnx::GraphProto window = source;
  dropHoisted(window, hoistedOutputs);

  addFloatValue(*g.mutable_input(), "audio_input", {1, kContext + kWindows * kWindow});
  addFloatValue(*g.mutable_input(), "hidden_state", {1, 128});
  addFloatValue(*g.mutable_input(), "cell_state", {1, 128});

  // Both [1, 128] states are reshaped to [1, 1, 128] and concatenated on axis 0 into the [2, 1,
  // 128] state the first copy reads.
  addInt64(g, "wrap_state_shape", {3}, {1, 1, 128});
  addInt64(g, "wrap_flat_shape", {2}, {1, 128});
  addInt64(g, "wrap_axis1", {1}, {1});
  addInt64(g, "wrap_sr", {}, {16000});
  addInt64(g, "wrap_index0", {}, {0});
  addInt64(g, "wrap_index1", {}, {1});
  addNode(g, "Reshape", {"hidden_state", "wrap_state_shape"}, {"wrap_h"});
  addNode(g, "Reshape", {"cell_state", "wrap_state_shape"}, {"wrap_c"});
  setIntAttribute(addNode(g, "Concat", {"wrap_h", "wrap_c"}, {"wrap_state0"}), "axis", 0);

  std::vector<std::string> probabilities;
  std::string state = "wrap_state0";
  for (int w = 0; w < kWindows; ++w) {
    const std::string index = std::to_string(w);
    const Renamer rename{std::string("w").append(index).append("_"), shared};
    const auto start = std::string("wrap_start").append(index), end = std::string("wrap_end").append(index);
    // Window w spans [512w, 512w + 576): for w = 2 that is 1024..1600, and w = 7 ends at 4160, the
    // end of the input. Neighbouring windows share 64 samples.
    addInt64(g, start, {1}, {w * kWindow});
    addInt64(g, end, {1}, {w * kWindow + kContext + kWindow});
    // The window with the 64 samples before it: audio_input[0, 512w : 512w + 576].
    addNode(g, "Slice", {"audio_input", start, end, "wrap_axis1"}, {rename("input")});
    // Each copy reads the state left by the copy before it, or wrap_state0 for the first.
    addNode(g, "Identity", {state}, {rename("state")});
    addNode(g, "Identity", {"wrap_sr"}, {rename("sr")});
    for (const auto& n : window.node()) {
      auto* copy = g.add_node();
      *copy = n;
      rename.node(*copy);
    }
    // After the loop, `state` names the last copy's stateN.
    probabilities.push_back(rename("output"));
    state = rename("stateN");
  }
  // Max over the eight [1, 1] outputs gives the highest probability of the chunk.
  addNode(g, "Max", probabilities, {"vad_output"});  // v5 gives [1, 1] per window
  // A scalar index on axis 0 of the [2, 1, 128] state drops that axis, so hidden (0) and cell (1)
  // come out as [1, 128].
  addNode(g, "Gather", {state, "wrap_index0"}, {"new_hidden_state"});
  addNode(g, "Gather", {state, "wrap_index1"}, {"new_cell_state"});
  addFloatValue(*g.mutable_output(), "vad_output", {1, 1});
  addFloatValue(*g.mutable_output(), "new_hidden_state", {1, 128});
  addFloatValue(*g.mutable_output(), "new_cell_state", {1, 128});

  // The folder holds model.onnx and coremldata.bin with a one-line marker. A failed serialize or
  // flush of model.onnx throws.
  const auto folder = parent / (name + ".mlmodelc");
  std::filesystem::create_directories(folder);
  {
    std::ofstream out(folder / "model.onnx", std::ios::binary);
    if (!model.SerializeToOstream(&out) || !out.flush())
      throw std::runtime_error("cannot write " + (folder / "model.onnx").string());
  }
  std::ofstream(folder / "coremldata.bin") << "voxl-mlmodelc 1\n";
  return folder;
}

}  // namespace voxl::testing
