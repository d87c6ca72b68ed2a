// Running a checked graph: one vector of slot values per call, kernels in order, each
// intermediate released after its last reader.

#include "platform/ml/MLError.h"
#include "platform/ml/internal/Graph.h"

namespace platform::ml::internal {

const Attribute* Node::attr(const std::string& key) const {
  auto it = attributes.find(key);
  return it == attributes.end() ? nullptr : &it->second;
}
std::int64_t Node::attrInt(const std::string& key, std::int64_t fallback) const {
  const auto* a = attr(key);
  return a && a->kind == Attribute::Kind::i ? a->i : fallback;
}
float Node::attrFloat(const std::string& key, float fallback) const {
  const auto* a = attr(key);
  return a && a->kind == Attribute::Kind::f ? a->f : fallback;
}
std::string Node::attrString(const std::string& key, const std::string& fallback) const {
  const auto* a = attr(key);
  return a && a->kind == Attribute::Kind::s ? a->s : fallback;
}
const std::vector<std::int64_t>* Node::attrInts(const std::string& key) const {
  const auto* a = attr(key);
  return a && a->kind == Attribute::Kind::ints ? &a->ints : nullptr;
}
const std::vector<float>* Node::attrFloats(const std::string& key) const {
  const auto* a = attr(key);
  return a && a->kind == Attribute::Kind::floats ? &a->floats : nullptr;
}
std::string Node::where() const { return "node '" + name + "' (" + op + ")"; }

std::vector<Tensor> runGraph(const Graph& graph, std::vector<Tensor> inputs, const std::vector<Tensor>* outerValues) {
  std::vector<Tensor> values(static_cast<std::size_t>(graph.slotCount));
  for (const auto& [slot, tensor] : graph.constants) values[static_cast<std::size_t>(slot)] = tensor;
  for (std::size_t i = 0; i < graph.inputs.size() && i < inputs.size(); ++i)
    if (inputs[i].defined()) values[static_cast<std::size_t>(graph.inputs[i].slot)] = std::move(inputs[i]);
  for (const auto& [outer, own] : graph.captures) {
    if (!outerValues) throw MLError::predictionFailed("a subgraph ran without its enclosing graph");
    values[static_cast<std::size_t>(own)] = (*outerValues)[static_cast<std::size_t>(outer)];
  }
  for (const auto& in : graph.inputs)
    if (!values[static_cast<std::size_t>(in.slot)].defined())
      throw MLError::predictionFailed("graph input '" + in.name + "' has no value");

  RunContext context{&values};
  std::vector<const Tensor*> in;
  std::vector<Tensor> out;
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    const Node& node = graph.nodes[i];
    in.clear();
    for (int s : node.inputs) {
      const Tensor* t = s >= 0 ? &values[static_cast<std::size_t>(s)] : nullptr;
      if (t && !t->defined()) throw MLError::predictionFailed(node.where() + " reads a value that was not computed");
      in.push_back(t);
    }
    out.assign(node.outputs.size(), Tensor{});
    try {
      node.kernel(node, in, out, context);
    } catch (const MLError& e) {
      // Shape helpers throw without knowing the node; name it here.
      if (e.kind() == MLError::Kind::predictionFailed && e.detail().rfind("node ", 0) != 0)
        throw MLError::predictionFailed(node.where() + ": " + e.detail());
      throw;
    } catch (const std::bad_alloc&) {
      throw MLError::predictionFailed(node.where() + ": out of memory");
    } catch (const std::exception& e) {
      throw MLError::predictionFailed(node.where() + ": " + e.what());
    }
    for (std::size_t k = 0; k < node.outputs.size(); ++k)
      if (node.outputs[k] >= 0) values[static_cast<std::size_t>(node.outputs[k])] = std::move(out[k]);
    for (int s : graph.releaseAfter[i]) values[static_cast<std::size_t>(s)] = Tensor{};
  }

  std::vector<Tensor> results;
  results.reserve(graph.outputs.size());
  for (const auto& o : graph.outputs) {
    const Tensor& t = values[static_cast<std::size_t>(o.slot)];
    if (!t.defined()) throw MLError::predictionFailed("graph output '" + o.name + "' was not computed");
    results.push_back(t);
  }
  return results;
}

}  // namespace platform::ml::internal
