#pragma once
// What load-time rewrites need to know of a graph: who reads each slot, which node
// computes it, and which slots hold constants. Rewrites replace a chain of nodes by one
// node at the chain's last position (so every input it reads is computed before it) and
// drop the rest; they run after folding and before `finalize`, and each one recurses
// into subgraphs itself.
//
//   SlotUses uses(graph);
//   if (uses.readers[mid] == 1 && !uses.isOutput[mid]) { /* `mid` may disappear */ }

#include <vector>

#include "platform/ml/internal/Graph.h"

namespace platform::ml::internal {

struct SlotUses {
  explicit SlotUses(const Graph& graph);

  std::vector<int> readers;             // node inputs (and subgraph captures) reading each slot
  std::vector<int> producer;            // index of the node computing each slot, -1 if none
  std::vector<bool> isOutput;           // a graph output
  std::vector<const Tensor*> constant;  // the value of a constant slot (not input defaults), else null

  // The node computing `slot`, if it is `op` and `slot` is read by exactly `reads` node
  // inputs and is no graph output: a value a fused node may consume. Else -1.
  int soleProducer(int slot, const Graph& graph, const char* op, int reads = 1) const;
};

// The rewrites, in the order they run. Each keeps results within the conformance
// tolerance of running the graph as written.
// Products with constant weights (and what follows them: a bias, an activation) become
// one prepared product.
void fuseProducts(Graph& graph);
// Element-wise chains (x * Sigmoid(x), Add then LayerNormalization) become one pass.
void fuseElementwise(Graph& graph);
// Transposes feeding a MatMul, or reading its result, become strides of the product.
void fuseTransposedOperands(Graph& graph);
// Constant LSTM weights are transposed once for the per-step products.
void prepareRecurrentWeights(Graph& graph);

// Keeps the nodes not marked in `drop`, in order.
void dropNodes(Graph& graph, const std::vector<bool>& drop);

}  // namespace platform::ml::internal
