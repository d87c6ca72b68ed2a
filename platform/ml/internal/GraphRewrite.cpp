/*
 * Gathers the per-slot facts the rewrites consult before fusing: readers, writer, graph-output
 * status and constant value. It also compacts the node list once fused nodes have been marked.
 */
#include "platform/ml/internal/GraphRewrite.h"

namespace platform::ml::internal {

// Absent optional inputs (-1) are skipped, implicit captures always count, and a slot written by
// two nodes keeps the later node.
SlotUses::SlotUses(const Graph& graph) {
  const auto slots = static_cast<std::size_t>(graph.slotCount);
  readers.assign(slots, 0);
  producer.assign(slots, -1);
  isOutput.assign(slots, false);
  constant.assign(slots, nullptr);
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    const Node& node = graph.nodes[i];
    for (int s : node.inputs)
      if (s >= 0) ++readers[static_cast<std::size_t>(s)];
    for (int s : node.implicitInputs) ++readers[static_cast<std::size_t>(s)];
    for (int s : node.outputs)
      if (s >= 0) producer[static_cast<std::size_t>(s)] = static_cast<int>(i);
  }
  for (const auto& out : graph.outputs) isOutput[static_cast<std::size_t>(out.slot)] = true;
  std::vector<bool> isDefault(slots, false);
  for (const auto& in : graph.inputs)
    if (in.hasDefault) isDefault[static_cast<std::size_t>(in.slot)] = true;
  // An input with a default may be fed instead, so its slot never reports a constant.
  for (const auto& [slot, t] : graph.constants)
    if (!isDefault[static_cast<std::size_t>(slot)]) constant[static_cast<std::size_t>(slot)] = &t;
}

int SlotUses::soleProducer(int slot, const Graph& graph, const char* op, int reads) const {
  if (slot < 0) return -1;
  const auto s = static_cast<std::size_t>(slot);
  const int p = producer[s];
  // Any mismatch yields -1. With reads=1, a value read twice or also returned cannot be fused
  // away.
  if (p < 0 || readers[s] != reads || isOutput[s] || graph.nodes[static_cast<std::size_t>(p)].op != op) return -1;
  return p;
}

void dropNodes(Graph& graph, const std::vector<bool>& drop) {
  std::vector<Node> kept;
  kept.reserve(graph.nodes.size());
  for (std::size_t i = 0; i < graph.nodes.size(); ++i)
    if (!drop[i]) kept.push_back(std::move(graph.nodes[i]));
  graph.nodes = std::move(kept);
}

}  // namespace platform::ml::internal
