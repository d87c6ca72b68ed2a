#pragma once
// A checked, ready-to-run graph: nodes in a valid order, values numbered as slots,
// constants decoded, attributes parsed, kernels looked up. Built once at load and
// never changed, so any number of calls may run it at once.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/internal/Tensor.h"

namespace onnx {
class TensorProto;
}

namespace platform::ml::internal {

struct Graph;
struct Node;
class ExternalData;
class WorkerPool;

// Per-call execution context handed to kernels (If/Loop run subgraphs through it).
struct RunContext {
  // The slot values of the graph the running node belongs to (null: not yet computed).
  const std::vector<const Tensor*>* slots = nullptr;
  // Threads that large matrix products may be split across (null: the calling thread only).
  WorkerPool* pool = nullptr;
  // Threads one prediction may use (MLModelConfiguration::threadsPerPrediction): how many
  // blocks of the pool a kernel may keep busy at once. Every kernel runs its blocks on the
  // pool and the calling thread, never on a thread team of its own.
  int threads = 1;
};

using KernelFn = void (*)(const Node& node, std::span<const Tensor* const> inputs, std::vector<Tensor>& outputs,
                          RunContext& context);

struct Attribute {
  enum class Kind { f, i, s, t, g, floats, ints, strings };
  Kind kind = Kind::i;
  float f = 0;
  std::int64_t i = 0;
  std::string s;
  Tensor t;
  std::shared_ptr<Graph> g;  // changed only while loading
  std::vector<float> floats;
  std::vector<std::int64_t> ints;
  std::vector<std::string> strings;
};

struct Node {
  std::string op;
  std::string name;
  int opset = 0;
  std::vector<int> inputs;          // slots; -1 for an absent optional input
  std::vector<int> outputs;         // slots; -1 for an unnamed optional output
  std::vector<int> implicitInputs;  // slots subgraphs read from this graph
  std::map<std::string, Attribute> attributes;
  KernelFn kernel = nullptr;
  bool halfInFloat = false;  // see KernelInfo
  // State a load-time rewrite prepared for the kernel (packed weights, primitive caches);
  // shared by concurrent calls, so whatever it creates lazily is guarded.
  std::shared_ptr<const void> prepared;

  const Attribute* attr(const std::string& key) const;
  std::int64_t attrInt(const std::string& key, std::int64_t fallback) const;
  float attrFloat(const std::string& key, float fallback) const;
  std::string attrString(const std::string& key, const std::string& fallback) const;
  // The ints attribute, or absent.
  const std::vector<std::int64_t>* attrInts(const std::string& key) const;
  const std::vector<float>* attrFloats(const std::string& key) const;
  // "node 'name' (Op)" for messages.
  std::string where() const;
};

struct ValueInfo {
  std::string name;
  int slot = -1;
  ElementType type = ElementType::f32;
  bool hasType = false;
  std::vector<std::int64_t> dims;  // -1: unknown or symbolic
  bool hasShape = false;
  bool hasDefault = false;  // an input with an initializer of the same name
};

struct Graph {
  std::string name;
  std::vector<Node> nodes;  // in execution order
  int slotCount = 0;
  std::vector<std::pair<int, Tensor>> constants;  // initializers and folded Constant nodes
  std::vector<ValueInfo> inputs;
  std::vector<ValueInfo> outputs;
  std::vector<std::pair<int, int>> captures;   // (slot in the enclosing graph, own slot)
  std::vector<std::vector<int>> releaseAfter;  // per node: slots no later node reads
  std::vector<const Tensor*> constantBySlot;   // the constant (or input default) of each slot, else null
};

struct LoadedGraph {
  std::shared_ptr<const Graph> graph;
  int opset = 0;
  std::map<std::string, std::string> metadataProps;
  std::string producerName;
  std::vector<std::string> externalFiles;  // external data locations, relative to the folder
};

// Caps on what a graph file may ask for.
constexpr std::size_t kMaxGraphBytes = std::size_t{2} << 30;  // protobuf's own limit is 2 GiB
constexpr int kMaxSubgraphDepth = 8;
constexpr int kMinOpset = 7;
constexpr int kMaxOpset = 21;
// The newest operator set whose schemas libonnx knows; later versions of an operator
// are described by hand in GraphLoader.cpp (what changed, and what is refused).
constexpr int kSchemaOpset = 17;

// Parses and checks a graph file's bytes; `where` names the file in messages, `folder`
// is where external tensor data may be (empty: external data is refused). `rewrite`
// off runs the graph node for node as written (see GraphRewrite.h). Throws
// MLError::invalidModel or MLError::unsupportedModel.
LoadedGraph loadGraph(std::span<const std::byte> bytes, const std::string& where,
                      const std::filesystem::path& folder = {}, bool rewrite = true);

// Runs a graph on values for its inputs (in input order; an undefined tensor takes the
// input's default). `outerSlots` are the enclosing graph's values for a subgraph.
// `pool`, when given, takes blocks of large matrix products; `threads` caps how many of
// them run at once. Returns the outputs in output order.
std::vector<Tensor> runGraph(const Graph& graph, std::vector<Tensor> inputs,
                             const std::vector<const Tensor*>* outerSlots = nullptr, WorkerPool* pool = nullptr,
                             int threads = 1);

// The kernel of an operator at an operator-set version; null when not supported.
KernelFn findKernel(const std::string& op, int opset);
// Whether any operator-set version of an operator has a kernel.
bool hasKernel(const std::string& op);

// One row of the kernel table (platform/ml/README.md lists the same rows).
struct KernelInfo {
  std::string_view op;
  KernelFn kernel = nullptr;
  int firstOpset = kMinOpset;  // operator sets firstOpset..lastOpset
  std::string_view types;      // element types, comma-separated
  // A check of what the loader knows of a node (attributes, the ranks of inputs with a
  // declared shape, -1 where unknown): empty when the kernel runs it, else what is not
  // supported. Run at load.
  std::string (*check)(const Node& node, std::span<const int> inputRanks) = nullptr;
  // The kernel computes in float: float16 inputs are widened and float outputs
  // rounded back to float16.
  bool halfInFloat = false;
  int lastOpset = kMaxOpset;  // later versions changed in ways the kernel does not follow
};
// Runs a node's kernel (widening float16 for kernels that compute in float).
void runKernel(const Node& node, std::span<const Tensor* const> inputs, std::vector<Tensor>& outputs,
               RunContext& context);
std::span<const KernelInfo> kernelTable();
const KernelInfo* findKernelInfo(const std::string& op);

// Decodes a TensorProto (initializer, attribute or test data) with every size checked;
// `where` names the file in messages; external data is read through `external` (null:
// refused). Throws MLError::invalidModel or unsupportedModel.
Tensor decodeTensor(const onnx::TensorProto& proto, const std::string& where, ExternalData* external = nullptr);

}  // namespace platform::ml::internal
