// Element-wise chains run as one pass:
// - Mul(x, Sigmoid(x)) (either operand order) becomes one "Swish" node, when the
//   Sigmoid's value has no other reader and is no graph output;
// - Mul(a, Sigmoid(b)) of the two parts of a Split becomes one "Glu" node that reads
//   both parts where they lie in the Split's input (when the parts are read nowhere
//   else and are no graph outputs);
// - LayerNormalization(Add(a, b), scale, bias) becomes one "AddLayerNormalization"
//   node that adds and normalises each row in one go. When the sum is read elsewhere
//   too (or is a graph output), the node outputs it as well. Not fused when the
//   LayerNormalization's mean or inverse standard deviation is wanted, or when a node
//   between the two reads the sum (it would run before the sum exists). The kernel
//   falls back to adding, then normalising, when the operands' shapes are not a plain
//   element-wise sum or a row over the normalised dimensions.

#include "platform/ml/internal/GraphRewrite.h"
#include "platform/ml/internal/Kernels.h"

namespace platform::ml::internal {

namespace {

void fuseSwish(Graph& graph, std::vector<bool>& drop) {
  const SlotUses uses(graph);
  for (auto& mul : graph.nodes) {
    if (mul.op != "Mul" || mul.inputs.size() != 2 || mul.outputs.size() != 1) continue;
    for (std::size_t k = 0; k < 2; ++k) {
      const int value = mul.inputs[1 - k];
      const int p = uses.soleProducer(mul.inputs[k], graph, "Sigmoid");
      if (p < 0 || value < 0 || drop[static_cast<std::size_t>(p)]) continue;
      const Node& sigmoid = graph.nodes[static_cast<std::size_t>(p)];
      if (sigmoid.inputs.size() != 1 || sigmoid.inputs[0] != value) continue;
      mul.op = "Swish";
      mul.inputs = {value};
      mul.attributes.clear();
      mul.kernel = kernelSwish;
      mul.halfInFloat = true;
      drop[static_cast<std::size_t>(p)] = true;
      break;
    }
  }
}

// Mul(a, Sigmoid(b)) (either operand order) where a and b are the two parts of a Split
// read nowhere else: one node that reads both parts in place.
void fuseGlu(Graph& graph, std::vector<bool>& drop) {
  const SlotUses uses(graph);
  for (auto& mul : graph.nodes) {
    if (mul.op != "Mul" || mul.inputs.size() != 2 || mul.outputs.size() != 1) continue;
    for (std::size_t k = 0; k < 2; ++k) {
      const int p = uses.soleProducer(mul.inputs[k], graph, "Sigmoid");
      if (p < 0 || drop[static_cast<std::size_t>(p)]) continue;
      const Node& sigmoid = graph.nodes[static_cast<std::size_t>(p)];
      if (sigmoid.inputs.size() != 1) continue;
      const int gatePart = sigmoid.inputs[0], valuePart = mul.inputs[1 - k];
      const int q = uses.soleProducer(gatePart, graph, "Split");
      if (q < 0 || q != uses.soleProducer(valuePart, graph, "Split") || gatePart == valuePart ||
          drop[static_cast<std::size_t>(q)])
        continue;
      const Node& split = graph.nodes[static_cast<std::size_t>(q)];
      if (split.outputs.size() != 2 || split.inputs.empty() || split.inputs[0] < 0) continue;
      const std::int64_t gate = split.outputs[0] == gatePart ? 0 : 1;
      const std::vector<int> output = mul.outputs;
      const std::string name = mul.name;
      mul = split;
      mul.op = "Glu";
      mul.name = name;
      mul.outputs = output;
      Attribute a;
      a.kind = Attribute::Kind::i;
      a.i = gate;
      mul.attributes["gate"] = a;
      mul.kernel = kernelGlu;
      mul.halfInFloat = true;
      drop[static_cast<std::size_t>(p)] = drop[static_cast<std::size_t>(q)] = true;
      break;
    }
  }
}

bool reads(const Node& node, int slot) {
  for (int s : node.inputs)
    if (s == slot) return true;
  for (int s : node.implicitInputs)
    if (s == slot) return true;
  return false;
}

void fuseAddLayerNormalization(Graph& graph, std::vector<bool>& drop) {
  const SlotUses uses(graph);
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    Node& norm = graph.nodes[i];
    if (norm.op != "LayerNormalization" || norm.inputs.size() < 2 || norm.outputs.empty()) continue;
    bool statistics = false;
    for (std::size_t k = 1; k < norm.outputs.size(); ++k) {
      const int s = norm.outputs[k];
      if (s >= 0 && (uses.readers[static_cast<std::size_t>(s)] > 0 || uses.isOutput[static_cast<std::size_t>(s)]))
        statistics = true;
    }
    const int sum = norm.inputs[0];
    if (statistics || sum < 0) continue;
    const int p = uses.producer[static_cast<std::size_t>(sum)];
    if (p < 0 || drop[static_cast<std::size_t>(p)]) continue;
    const Node& add = graph.nodes[static_cast<std::size_t>(p)];
    if (add.op != "Add" || add.inputs.size() != 2 || add.outputs.size() != 1) continue;
    int normReads = 0;
    for (int s : norm.inputs) normReads += s == sum;
    if (normReads != 1) continue;  // the sum is also the scale or bias
    const bool sumWanted =
        uses.readers[static_cast<std::size_t>(sum)] > 1 || uses.isOutput[static_cast<std::size_t>(sum)];
    bool readBetween = false;
    for (std::size_t j = static_cast<std::size_t>(p) + 1; j < i && !readBetween; ++j)
      readBetween = !drop[j] && reads(graph.nodes[j], sum);
    if (readBetween) continue;
    const int bias = norm.inputs.size() > 2 ? norm.inputs[2] : -1;
    norm.inputs = {add.inputs[0], add.inputs[1], norm.inputs[1], bias};
    norm.outputs = {norm.outputs[0], sumWanted ? sum : -1};
    norm.op = "AddLayerNormalization";
    norm.kernel = kernelAddLayerNormalization;
    norm.halfInFloat = true;
    drop[static_cast<std::size_t>(p)] = true;
  }
}

}  // namespace

void fuseElementwise(Graph& graph) {
  for (auto& node : graph.nodes)
    for (auto& [key, attr] : node.attributes)
      if (attr.kind == Attribute::Kind::g && attr.g) fuseElementwise(*attr.g);
  for (auto pass : {fuseSwish, fuseGlu, fuseAddLayerNormalization}) {
    std::vector<bool> drop(graph.nodes.size(), false);
    pass(graph, drop);
    dropNodes(graph, drop);
  }
}

}  // namespace platform::ml::internal
