// Running a checked graph: one vector of slot values per call, kernels in order, each
// intermediate released after its last reader.

#include "platform/ml/MLError.h"
#include "platform/ml/internal/Graph.h"

namespace platform::ml::internal {

// Looks the key up once, and the typed accessors below build on it. A missing key and a key of
// another kind both give the fallback: attrInt("axis", 0) on a float attribute yields 0, with no
// conversion.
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

void runKernel(const Node& node, std::span<const Tensor* const> inputs, std::vector<Tensor>& outputs,
               RunContext& context) {
  // Widening happens only when the node's kernel computes in float and at least one present input
  // is float16. Otherwise the kernel gets the inputs untouched.
  bool half = false;
  if (node.halfInFloat)
    for (const Tensor* t : inputs) half = half || (t && t->type == ElementType::f16);
  if (!half) return node.kernel(node, inputs, outputs, context);
  // Copies the tensor as one flat run of count elements with unit stride, so only the element type
  // changes and the shape is kept.
  auto convert = [](const Tensor& t, ElementType type) {
    Tensor c = Tensor::allocate(type, t.shape);
    const std::vector<std::int64_t> unit{1}, flat{t.count};
    copyStrided(t.data, t.type, unit, c.data, type, unit, flat);
    return c;
  };
  // Sized before the loop so the pointers stored in args stay valid. The widened copies must live
  // until the kernel returns.
  std::vector<Tensor> wide(inputs.size());
  std::vector<const Tensor*> args(inputs.size(), nullptr);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (!inputs[i]) continue;
    if (inputs[i]->type == ElementType::f16) {
      wide[i] = convert(*inputs[i], ElementType::f32);
      args[i] = &wide[i];
    } else {
      args[i] = inputs[i];
    }
  }
  node.kernel(node, args, outputs, context);
  // Every defined float32 output is narrowed; outputs of other types, such as int64, are left as
  // written.
  for (auto& out : outputs)
    if (out.defined() && out.type == ElementType::f32) out = convert(out, ElementType::f16);
}

std::vector<Tensor> runGraph(const Graph& graph, std::vector<Tensor> inputs,
                             const std::vector<const Tensor*>* outerSlots, WorkerPool* pool, int threads) {
  // Every slot is read through a pointer: constants and enclosing values are never
  // copied; what this call computes lives in `owned`.
  std::vector<const Tensor*> slots = graph.constantBySlot;
  std::vector<Tensor> owned(static_cast<std::size_t>(graph.slotCount));
  // Inputs beyond the graph's declared inputs are ignored. An undefined tensor leaves the slot at
  // its constantBySlot default.
  for (std::size_t i = 0; i < graph.inputs.size() && i < inputs.size(); ++i) {
    if (!inputs[i].defined()) continue;
    const auto s = static_cast<std::size_t>(graph.inputs[i].slot);
    owned[s] = std::move(inputs[i]);
    slots[s] = &owned[s];
  }
  // The enclosing graph's pointer is taken as is, so that value must stay alive for the whole run
  // of this subgraph.
  for (const auto& [outer, own] : graph.captures) {
    if (!outerSlots) throw MLError::predictionFailed("a subgraph ran without its enclosing graph");
    slots[static_cast<std::size_t>(own)] = (*outerSlots)[static_cast<std::size_t>(outer)];
  }
  // Checked after captures, so an input with neither a value nor a default fails before any kernel
  // runs.
  for (const auto& in : graph.inputs)
    if (!slots[static_cast<std::size_t>(in.slot)])
      throw MLError::predictionFailed("graph input '" + in.name + "' has no value");

  // Kernels see this very vector, so If/Loop subgraphs read the values computed up to the running
  // node.
  RunContext context{&slots, pool, threads};
  std::vector<const Tensor*> in;
  std::vector<Tensor> out;
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    const Node& node = graph.nodes[i];
    in.clear();
    for (int s : node.inputs) {
      // A negative slot is an absent optional input and reaches the kernel as null. A non-negative
      // slot without a pointer was never computed or was already released.
      const Tensor* t = s >= 0 ? slots[static_cast<std::size_t>(s)] : nullptr;
      if (s >= 0 && !t) throw MLError::predictionFailed(node.where() + " reads a value that was not computed");
      in.push_back(t);
    }
    // Outputs start undefined, so the check below catches any output the kernel did not write.
    out.assign(node.outputs.size(), Tensor{});
    try {
      runKernel(node, in, out, context);
    } catch (const MLError& e) {
      // Shape helpers throw without knowing the node; name it here.
      if (e.kind() == MLError::Kind::predictionFailed && e.detail().rfind("node ", 0) != 0)
        throw MLError::predictionFailed(node.where() + ": " + e.detail());
      // Other kinds, and messages already starting with "node ", pass through unchanged, so a node
      // is never named twice.
      throw;
    } catch (const std::bad_alloc&) {
      // Caught before std::exception, from which bad_alloc derives; in the other order this
      // handler would never run.
      throw MLError::predictionFailed(node.where() + ": out of memory");
    } catch (const std::exception& e) {
      throw MLError::predictionFailed(node.where() + ": " + e.what());
    }
    for (std::size_t k = 0; k < node.outputs.size(); ++k) {
      const int s = node.outputs[k];
      if (s < 0) continue;
      if (!out[k].defined())
        throw MLError::predictionFailed(node.where() + " produced no value for output " + std::to_string(k));
      owned[static_cast<std::size_t>(s)] = std::move(out[k]);
      slots[static_cast<std::size_t>(s)] = &owned[static_cast<std::size_t>(s)];
    }
    // releaseAfter[i] holds the slots no node after i reads. Pointing them back at constantBySlot,
    // which is null for computed values, makes a later reader fail the check above.
    for (int s : graph.releaseAfter[i]) {
      owned[static_cast<std::size_t>(s)] = Tensor{};
      slots[static_cast<std::size_t>(s)] = graph.constantBySlot[static_cast<std::size_t>(s)];
    }
  }

  std::vector<Tensor> results;
  results.reserve(graph.outputs.size());
  for (const auto& o : graph.outputs) {
    const Tensor* t = slots[static_cast<std::size_t>(o.slot)];
    if (!t || !t->defined()) throw MLError::predictionFailed("graph output '" + o.name + "' was not computed");
    results.push_back(*t);
  }
  return results;
}

}  // namespace platform::ml::internal
