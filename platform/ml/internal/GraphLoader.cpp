// Reading an untrusted ONNX file into a Graph: every size, type, reference and
// attribute is checked here, so kernels can trust the structure (not the values).

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <queue>
#include <set>
#include <unordered_map>
#include <utility>

#include "platform/ml/MLError.h"
#include "platform/ml/internal/ExternalData.h"
#include "platform/ml/internal/Graph.h"
#include "platform/ml/internal/GraphRewrite.h"
#include "platform/ml/internal/Kernels.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include <onnx/defs/schema.h>
#include <onnx/onnx_pb.h>
#pragma GCC diagnostic pop

namespace platform::ml::internal {

namespace {

// Both helpers throw and never return, so a check can be a one-line guard. invalid is used where
// the file breaks the format or contradicts itself. unsupported is used where the file is well
// formed but asks for something this loader refuses.
[[noreturn]] void invalid(const std::string& where, const std::string& detail) {
  throw MLError::invalidModel(where, detail);
}
[[noreturn]] void unsupported(const std::string& where, const std::string& detail) {
  throw MLError::unsupportedModel(where, detail);
}

// Maps an ONNX TensorProto data type code to the runtime's ElementType. It returns false for every
// other code (uint16, string, complex, bfloat16, ...) and then leaves out untouched; callers turn
// that into an unsupported-model error through typeRefusal.
bool elementTypeOf(int onnxType, ElementType& out) {
  switch (onnxType) {
    case onnx::TensorProto::FLOAT: out = ElementType::f32; return true;
    case onnx::TensorProto::FLOAT16: out = ElementType::f16; return true;
    case onnx::TensorProto::DOUBLE: out = ElementType::f64; return true;
    case onnx::TensorProto::INT32: out = ElementType::i32; return true;
    case onnx::TensorProto::INT64: out = ElementType::i64; return true;
    case onnx::TensorProto::BOOL: out = ElementType::boolean; return true;
    case onnx::TensorProto::UINT8: out = ElementType::u8; return true;
    case onnx::TensorProto::INT8: out = ElementType::i8; return true;
    default: return false;
  }
}

// Names of the element types the runtime does not run, for messages.
std::string onnxTypeName(int onnxType) {
  // The table is indexed by the TensorProto data type code, so each position must stay in step
  // with that enum: index 1 is float, 10 is float16 and 16 is bfloat16.
  static const char* const names[] = {"undefined", "float",  "uint8",     "int8",       "uint16",  "int16",
                                      "int32",     "int64",  "string",    "bool",       "float16", "double",
                                      "uint32",    "uint64", "complex64", "complex128", "bfloat16"};
  // Codes outside the table, negative or past bfloat16, come out as '#' and the number, so 23
  // reads "#23".
  if (onnxType >= 0 && onnxType < static_cast<int>(std::size(names))) return names[onnxType];
  return std::string("#").append(std::to_string(onnxType));
}

// Builds the message text; for code 4 it gives "element type uint16 (supported: ...)". The
// supported list is written out by hand and has to match the cases elementTypeOf accepts.
std::string typeRefusal(int onnxType) {
  return "element type " + onnxTypeName(onnxType) +
         " (supported: float, float16, double, int8, uint8, int32, int64, bool)";
}

}  // namespace

// Decodes a TensorProto (initializer or attribute) with every size checked.
Tensor decodeTensor(const onnx::TensorProto& proto, const std::string& where, ExternalData* external) {
  const std::string what = "tensor '" + proto.name() + "'";
  // The checks run in a fixed order: segmentation, element type, then the data's location. A
  // tensor is refused before any of its data is looked at.
  if (proto.has_segment()) unsupported(where, what + " is segmented");
  ElementType type;
  if (!elementTypeOf(proto.data_type(), type)) unsupported(where, what + " has " + typeRefusal(proto.data_type()));
  std::vector<std::int64_t> dims(proto.dims().begin(), proto.dims().end());
  // Either the location flag or any external_data entry sends the tensor to ExternalData::read,
  // which receives the element type already checked and the dims. Callers that pass no
  // ExternalData get such tensors refused.
  if (proto.data_location() == onnx::TensorProto::EXTERNAL || proto.external_data_size() > 0) {
    if (!external) unsupported(where, what + " keeps its data in an external file");
    return external->read(proto, type, std::move(dims), where);
  }
  std::int64_t count = 0;
  // The element product goes through checkedCount with a cap of 2^34 elements. Given that cap,
  // expected below stays far inside size_t before it is compared with what the file holds.
  if (!checkedCount(dims, count, std::int64_t{1} << 34))
    invalid(where, what + " has invalid dimensions " + shapeString(dims));
  // This is the byte size the data must have. For dims {3, 4} of f32 it is 12 * 4 = 48.
  const auto expected = static_cast<std::size_t>(count) * sizeOf(type);
  // The data is in the file: the element count must match what is there before
  // anything is allocated.
  std::size_t have = 0;
  // Raw bytes must match exactly. In the 48-byte example, a 47-byte or 49-byte blob is refused
  // before anything is allocated.
  if (proto.has_raw_data()) {
    have = proto.raw_data().size();
    if (have != expected)
      invalid(where, what + " holds " + std::to_string(have) + " bytes of data for " + std::to_string(count) +
                         " elements of " + nameOf(type));
  } else {
    // In the typed repeated fields each entry is one element, whatever the element's size.
    // float16, bool, uint8, int8 and int32 all take the default branch and are counted in
    // int32_data.
    switch (type) {
      case ElementType::f32: have = static_cast<std::size_t>(proto.float_data_size()); break;
      case ElementType::f64: have = static_cast<std::size_t>(proto.double_data_size()); break;
      case ElementType::i64: have = static_cast<std::size_t>(proto.int64_data_size()); break;
      default: have = static_cast<std::size_t>(proto.int32_data_size()); break;
    }
    // The entry count must equal the element count, so the copy loops below never index past the
    // end of the repeated field.
    if (have != static_cast<std::size_t>(count))
      invalid(where, what + " holds " + std::to_string(have) + " values for " + std::to_string(count) + " elements");
  }
  Tensor t;
  // Any MLError from allocation is reported as an invalid model that names this tensor, not passed
  // through as it was thrown.
  try {
    t = Tensor::allocateLoaded(type, dims);
  } catch (const MLError&) {
    invalid(where, what + " is too large");
  }
  if (proto.has_raw_data()) {
    // When the element count is zero, expected is zero and no bytes are copied. Otherwise raw_data
    // is copied byte for byte as stored.
    if (expected) std::memcpy(t.data, proto.raw_data().data(), expected);
    return t;
  }
  switch (type) {
    case ElementType::f32:
      // The cast to int for the index is safe here: count equals the field's size, and the field's
      // size is itself an int.
      for (std::int64_t i = 0; i < count; ++i) t.as<float>()[i] = proto.float_data(static_cast<int>(i));
      break;
    case ElementType::f64:
      for (std::int64_t i = 0; i < count; ++i) t.as<double>()[i] = proto.double_data(static_cast<int>(i));
      break;
    case ElementType::i64:
      for (std::int64_t i = 0; i < count; ++i) t.as<std::int64_t>()[i] = proto.int64_data(static_cast<int>(i));
      break;
    default:  // int32, float16 (bit patterns), bool, uint8, int8 travel in int32_data
      for (std::int64_t i = 0; i < count; ++i) {
        const std::int32_t v = proto.int32_data(static_cast<int>(i));
        switch (type) {
          case ElementType::i32: t.as<std::int32_t>()[i] = v; break;
          // float16 values travel as their 16-bit patterns, so only the low 16 bits of each int32
          // entry are kept.
          case ElementType::f16: t.as<std::uint16_t>()[i] = static_cast<std::uint16_t>(v); break;
          // Any nonzero entry becomes 1, so boolean tensors hold only 0 and 1.
          case ElementType::boolean: t.as<std::uint8_t>()[i] = v != 0 ? 1 : 0; break;
          case ElementType::u8: t.as<std::uint8_t>()[i] = static_cast<std::uint8_t>(v); break;
          case ElementType::i8: t.as<std::int8_t>()[i] = static_cast<std::int8_t>(v); break;
          default: break;
        }
      }
  }
  return t;
}

namespace {

// Names visible while a graph is built: its own values, then its enclosing graphs'
// values (which the graph captures into slots of its own).
struct Scope {
  // Null for the main graph. Otherwise it points to the scope of the graph whose node owns this
  // subgraph.
  Scope* parent = nullptr;
  Graph* graph = nullptr;
  // Maps each name defined in this graph, or captured into it, to its slot number within this
  // graph.
  std::unordered_map<std::string, int> slots;

  // Slots are numbered per graph from slotCount, so the first name declared gets 0, the next 1,
  // and so on. emplace never replaces an existing name, which is why declare refuses duplicates
  // first.
  int newSlot(const std::string& name) {
    const int slot = graph->slotCount++;
    slots.emplace(name, slot);
    return slot;
  }
  // Walks the chain of enclosing scopes. build uses it to refuse a subgraph that defines a name an
  // outer graph already defines.
  bool definesHereOrAbove(const std::string& name) const {
    for (const Scope* s = this; s; s = s->parent)
      if (s->slots.count(name)) return true;
    return false;
  }
  // The slot of a name; captures it from an enclosing graph when needed; -1 if unknown.
  int resolve(const std::string& name) {
    // Say a Loop body sits inside an If branch and reads a name in slot 5 of the main graph. The
    // branch captures slot 5 into its own new slot, and the body then captures the branch's slot.
    // Each level adds one (outer, own) pair. Later lookups find the name in slots and reuse that
    // slot.
    auto it = slots.find(name);
    if (it != slots.end()) return it->second;
    if (!parent) return -1;
    const int outer = parent->resolve(name);
    if (outer < 0) return -1;
    const int own = newSlot(name);
    graph->captures.emplace_back(outer, own);
    return own;
  }
};

// requireType is true only for inputs of the main graph. Without a tensor type, the result carries
// just the name, with hasType and hasShape false.
ValueInfo readValueInfo(const onnx::ValueInfoProto& info, const std::string& where, bool requireType) {
  ValueInfo v;
  v.name = info.name();
  if (!info.has_type() || !info.type().has_tensor_type()) {
    if (requireType) unsupported(where, "value '" + info.name() + "' is not a tensor");
    return v;
  }
  const auto& tt = info.type().tensor_type();
  // An UNDEFINED element type is allowed, and leaves the value untyped, unless requireType asks
  // for a type.
  if (tt.elem_type() != onnx::TensorProto::UNDEFINED) {
    if (!elementTypeOf(tt.elem_type(), v.type))
      unsupported(where, "value '" + info.name() + "' has " + typeRefusal(tt.elem_type()));
    v.hasType = true;
  } else if (requireType) {
    invalid(where, "input '" + info.name() + "' has no element type");
  }
  if (tt.has_shape()) {
    v.hasShape = true;
    for (const auto& d : tt.shape().dim()) {
      if (d.has_dim_value()) {
        // Fixed dimensions must be zero or more. A dimension without a value (symbolic or left
        // out) is stored as -1, and it still counts toward the rank.
        if (d.dim_value() < 0) invalid(where, "value '" + info.name() + "' has a negative dimension");
        v.dims.push_back(d.dim_value());
      } else {
        v.dims.push_back(-1);
      }
    }
  }
  return v;
}

// Other attribute types, such as sparse tensors, type protos or lists of graphs, set ok to false.
// The kind returned then must not be used, and readNode refuses the attribute first.
Attribute::Kind kindOf(onnx::AttributeProto::AttributeType type, bool& ok) {
  ok = true;
  switch (type) {
    case onnx::AttributeProto::FLOAT: return Attribute::Kind::f;
    case onnx::AttributeProto::INT: return Attribute::Kind::i;
    case onnx::AttributeProto::STRING: return Attribute::Kind::s;
    case onnx::AttributeProto::TENSOR: return Attribute::Kind::t;
    case onnx::AttributeProto::GRAPH: return Attribute::Kind::g;
    case onnx::AttributeProto::FLOATS: return Attribute::Kind::floats;
    case onnx::AttributeProto::INTS: return Attribute::Kind::ints;
    case onnx::AttributeProto::STRINGS: return Attribute::Kind::strings;
    default: ok = false; return Attribute::Kind::i;
  }
}

// An attribute's type as written, or (older files leave it out) as its fields say.
onnx::AttributeProto::AttributeType declaredType(const onnx::AttributeProto& a) {
  // A declared type always wins. Otherwise the first field present, in this order, decides, and an
  // attribute carrying no value gives UNDEFINED.
  if (a.type() != onnx::AttributeProto::UNDEFINED) return a.type();
  if (a.has_f()) return onnx::AttributeProto::FLOAT;
  if (a.has_i()) return onnx::AttributeProto::INT;
  if (a.has_s()) return onnx::AttributeProto::STRING;
  if (a.has_t()) return onnx::AttributeProto::TENSOR;
  if (a.has_g()) return onnx::AttributeProto::GRAPH;
  if (a.floats_size()) return onnx::AttributeProto::FLOATS;
  if (a.ints_size()) return onnx::AttributeProto::INTS;
  if (a.strings_size()) return onnx::AttributeProto::STRINGS;
  return onnx::AttributeProto::UNDEFINED;
}

// The element type of each output of a node whose input types are known (-1: not known
// here), following the operators' type rules.
std::vector<int> outputTypes(const Node& node, const std::vector<int>& in) {
  // Each output starts with the first input's type, which covers element-wise and shape-moving
  // operators. The branches below replace that where the operator's rule differs, and -1 carries
  // an unknown type forward.
  const auto t = [](ElementType e) { return static_cast<int>(e); };
  const int first = in.empty() ? -1 : in[0];
  const std::string& op = node.op;
  std::vector<int> out(node.outputs.size(), first);
  if (op == "Equal" || op == "Less" || op == "Greater" || op == "LessOrEqual" || op == "GreaterOrEqual" ||
      op == "And" || op == "Or" || op == "Xor" || op == "Not" || op == "IsNaN" || op == "IsInf") {
    out.assign(out.size(), t(ElementType::boolean));
  } else if (op == "Cast") {
    ElementType to;
    // Cast's output takes the type its "to" attribute names. An unsupported target gives -1,
    // though readNode has already refused such a node.
    out.assign(out.size(), elementTypeOf(static_cast<int>(node.attrInt("to", 0)), to) ? t(to) : -1);
  } else if (op == "Shape" || op == "Size" || op == "ArgMax" || op == "ArgMin" || op == "NonZero") {
    out.assign(out.size(), t(ElementType::i64));
  } else if (op == "TopK" || op == "MaxPool" || op == "Dropout") {
    // Output 0 keeps the input's type. The later outputs are indices (i64), or for Dropout the
    // mask (bool).
    for (std::size_t k = 1; k < out.size(); ++k) out[k] = t(op == "Dropout" ? ElementType::boolean : ElementType::i64);
  } else if (op == "MatMulInteger" || op == "ConvInteger") {
    out.assign(out.size(), t(ElementType::i32));
  } else if (op == "QuantizeLinear") {
    // QuantizeLinear's output follows its zero point, the third input, when that input is present,
    // and is u8 otherwise.
    out.assign(out.size(), in.size() > 2 ? in[2] : t(ElementType::u8));
  } else if (op == "DequantizeLinear") {
    // The output is f16 only when the scale (second input) is f16; any other case gives f32.
    out.assign(out.size(), in.size() > 1 && in[1] == t(ElementType::f16) ? t(ElementType::f16) : t(ElementType::f32));
  } else if (op == "DynamicQuantizeLinear") {
    // The three outputs have fixed types. The list is then cut or padded to the node's real output
    // count.
    out = {t(ElementType::u8), t(ElementType::f32), t(ElementType::u8)};
    out.resize(node.outputs.size());
  } else if (op == "QLinearMatMul") {
    // QLinearMatMul's result takes the type of its eighth input, the output zero point.
    out.assign(out.size(), in.size() > 7 ? in[7] : -1);
  } else if (op == "OneHot") {
    out.assign(out.size(), in.size() > 2 ? in[2] : -1);
  } else if (op == "Where") {
    out.assign(out.size(), in.size() > 1 ? in[1] : -1);
  } else if (op == "If" || op == "Loop" || op == "ConstantOfShape" || op.rfind("Random", 0) == 0) {
    // The output types of these operators come from attributes or subgraphs rather than from the
    // inputs, so they stay unknown here.
    out.assign(out.size(), -1);
  }
  return out;
}

// Refuses at load a node whose first input has an element type its kernel does not
// take, wherever that type is known from graph inputs, constants and the operators'
// type rules (unknown types are left to the kernels).
void checkElementTypes(const Graph& graph, const std::string& where) {
  // Types are indexed by slot, with -1 meaning unknown, and captured slots stay unknown. Nodes are
  // visited in the topological order build has just set, so every input's type is settled before
  // the node that reads it.
  std::vector<int> types(static_cast<std::size_t>(graph.slotCount), -1);
  for (const auto& in : graph.inputs)
    if (in.hasType) types[static_cast<std::size_t>(in.slot)] = static_cast<int>(in.type);
  for (const auto& [slot, t] : graph.constants) types[static_cast<std::size_t>(slot)] = static_cast<int>(t.type);
  for (const Node& node : graph.nodes) {
    std::vector<int> in;
    for (int s : node.inputs) in.push_back(s >= 0 ? types[static_cast<std::size_t>(s)] : -1);
    const KernelInfo* info = findKernelInfo(node.op);
    if (info && !in.empty() && in[0] >= 0) {
      const std::string name = nameOf(static_cast<ElementType>(in[0]));
      bool listed = false;
      // info->types is a list separated by ", ". Each item is compared whole with the name, so a
      // name that is only the start of an item does not match.
      std::string_view rest = info->types;
      while (!rest.empty() && !listed) {
        const auto comma = rest.find(", ");
        listed = rest.substr(0, comma) == name;
        // When no separator is left, rest becomes empty, and the loop ends after the last item.
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
      }
      if (!listed)
        unsupported(where,
                    node.where() + " takes element type " + name + " (supported: " + std::string(info->types) + ")");
    }
    // Output types are passed on even for operators without kernel info, so later nodes can still
    // be checked.
    const auto out = outputTypes(node, in);
    for (std::size_t k = 0; k < node.outputs.size() && k < out.size(); ++k)
      if (node.outputs[k] >= 0) types[static_cast<std::size_t>(node.outputs[k])] = out[k];
  }
}

// Operators whose inputs or attributes changed after operator set 17 (libonnx knows
// schemas up to 17 only): from `since`, `maxInputs` inputs (0: as before) and the
// attributes added. Versions that only added element types the runtime does not take
// (float8, int4, strings, bfloat16) need no entry: those types are refused anyway.
// Versions whose meaning changed in other ways end a kernel's row in the kernel table
// (Pad and Resize at 18, DFT at 20, QuantizeLinear and DequantizeLinear at 21).
struct LaterVersion {
  // These tables are consulted by readNode only when libonnx has a schema for the operator.
  std::string_view op;
  int since;
  // A value of 0 keeps the schema's maximum. A value of 2 lets the Reduce operators take axes as a
  // second input.
  int maxInputs;
  // These attributes are added with emplace, so an attribute the schema already defines keeps the
  // schema's type.
  std::initializer_list<std::pair<std::string_view, onnx::AttributeProto::AttributeType>> attributes;
};

// Each operator appears once. An entry applies from its own operator set onward, so Cast read at
// operator set 18 gets no "saturate".
const LaterVersion kLaterVersions[] = {
    {"ReduceL1", 18, 2, {{"noop_with_empty_axes", onnx::AttributeProto::INT}}},
    {"ReduceL2", 18, 2, {{"noop_with_empty_axes", onnx::AttributeProto::INT}}},
    {"ReduceLogSum", 18, 2, {{"noop_with_empty_axes", onnx::AttributeProto::INT}}},
    {"ReduceLogSumExp", 18, 2, {{"noop_with_empty_axes", onnx::AttributeProto::INT}}},
    {"ReduceMax", 18, 2, {{"noop_with_empty_axes", onnx::AttributeProto::INT}}},
    {"ReduceMean", 18, 2, {{"noop_with_empty_axes", onnx::AttributeProto::INT}}},
    {"ReduceMin", 18, 2, {{"noop_with_empty_axes", onnx::AttributeProto::INT}}},
    {"ReduceProd", 18, 2, {{"noop_with_empty_axes", onnx::AttributeProto::INT}}},
    {"ReduceSumSquare", 18, 2, {{"noop_with_empty_axes", onnx::AttributeProto::INT}}},
    {"Split", 18, 0, {{"num_outputs", onnx::AttributeProto::INT}}},
    {"AveragePool", 19, 0, {{"dilations", onnx::AttributeProto::INTS}}},
    {"Cast", 19, 0, {{"saturate", onnx::AttributeProto::INT}}},
    {"QuantizeLinear", 19, 0, {{"saturate", onnx::AttributeProto::INT}}},
};

// Operators new after operator set 17 that the runtime runs (libonnx has no schema for
// them): one output each.
struct NewOperator {
  std::string_view op;
  int since;
  int minInputs, maxInputs;
  std::initializer_list<std::pair<std::string_view, onnx::AttributeProto::AttributeType>> attributes;
};

// Gelu is accepted from operator set 20, with exactly one input and an optional string attribute
// "approximate".
const NewOperator kNewOperators[] = {
    {"Gelu", 20, 1, 1, {{"approximate", onnx::AttributeProto::STRING}}},
};

struct Signature {
  // The allowed input and output counts, inclusive, are checked against the node before its names
  // are resolved.
  int minIn = 0, maxIn = 0, minOut = 0, maxOut = 0;
  std::map<std::string, onnx::AttributeProto::AttributeType> attributes;
  // Only a libonnx schema fills this set. The tables in this file add no required attributes.
  std::set<std::string> required;
};

struct Builder {
  // The file label that every error message carries.
  std::string where;
  // The standard-domain version the model imports. It is used for every node, in subgraphs too.
  int opset = 0;
  ExternalData* external = nullptr;
  // Saved and emptied on entry to each build, then restored on return, because slot numbers are
  // per graph.
  std::unordered_map<int, int> knownRanks;  // slot -> rank of inputs with a shape and of constants

  // build and readNode call each other: readNode builds each graph attribute with depth + 1, and
  // the new scope's parent is the node's scope.
  std::shared_ptr<Graph> build(const onnx::GraphProto& proto, Scope* parent, int depth);
  void readNode(const onnx::NodeProto& np, Node& node, Scope& scope, int depth);
  Tensor foldConstant(const Node& node);
};

std::shared_ptr<Graph> Builder::build(const onnx::GraphProto& proto, Scope* parent, int depth) {
  // The depth check runs first, so a file cannot nest subgraphs far enough to exhaust the stack.
  if (depth > kMaxSubgraphDepth)
    invalid(where, "subgraphs nest deeper than " + std::to_string(kMaxSubgraphDepth) + " levels");
  if (proto.sparse_initializer_size() > 0) unsupported(where, "sparse initializers");
  auto graph = std::make_shared<Graph>();
  graph->name = proto.name();
  // The outer graph's ranks are restored at the end on a normal return. An exception ends the
  // whole load, so no restore is needed then.
  auto outerRanks = std::exchange(knownRanks, {});  // slots are numbered per graph
  Scope scope{parent, graph.get(), {}};

  // Refuses empty names, names already in this graph, and names any enclosing graph defines. It
  // returns the new slot.
  auto declare = [&](const std::string& name, const char* what) {
    if (name.empty()) invalid(where, std::string(what) + " without a name");
    if (scope.slots.count(name)) invalid(where, "value '" + name + "' is defined more than once");
    if (parent && parent->definesHereOrAbove(name)) invalid(where, "subgraph redefines the outer value '" + name + "'");
    return scope.newSlot(name);
  };

  for (const auto& in : proto.input()) {
    // Only the main graph's inputs must be typed tensors.
    ValueInfo v = readValueInfo(in, where, depth == 0);  // subgraph inputs (Loop bodies) may leave types out
    v.slot = declare(in.name(), "graph input");
    // A rank is recorded only for inputs with a declared shape. Unknown dimensions still count
    // toward the rank.
    if (v.hasShape) knownRanks[v.slot] = static_cast<int>(v.dims.size());
    graph->inputs.push_back(std::move(v));
  }
  for (const auto& init : proto.initializer()) {
    // The tensor is decoded, with all of decodeTensor's checks, before its name is handled.
    Tensor t = decodeTensor(init, where, external);
    auto it = scope.slots.find(init.name());
    int slot = -1;
    if (it != scope.slots.end()) {
      // An initializer named like an input is that input's overridable default.
      bool isInput = false;
      // Names are unique after declare, so at most one input matches. A second initializer with
      // that name finds hasDefault already set and is refused as a duplicate.
      for (auto& in : graph->inputs) {
        if (in.name == init.name() && !in.hasDefault) {
          in.hasDefault = true;
          isInput = true;
          if (in.type != t.type) invalid(where, "default of input '" + in.name + "' has another element type");
        }
      }
      if (!isInput) invalid(where, "value '" + init.name() + "' is defined more than once");
      slot = it->second;
    } else {
      slot = declare(init.name(), "initializer");
    }
    // Each initializer's rank is known exactly, including one that serves as an input's default.
    knownRanks[slot] = static_cast<int>(t.shape.size());
    graph->constants.emplace_back(slot, std::move(t));
  }
  // Declare every node output first, so subgraphs may refer to any of them.
  for (const auto& np : proto.node())
    for (const auto& out : np.output())
      if (!out.empty()) declare(out, "node output");

  // Read nodes; Constant nodes become constants right away.
  std::vector<Node> nodes;
  // Every output is declared before any node is read. That is what lets readNode's slots.at and
  // the subgraphs of earlier nodes find outputs of later nodes.
  nodes.reserve(static_cast<std::size_t>(proto.node_size()));
  for (const auto& np : proto.node()) {
    Node node;
    readNode(np, node, scope, depth);
    // readNode has guaranteed that a Constant has a real first output. The folded tensor joins
    // constants, and the node takes no part in the ordering below.
    if (node.op == "Constant") {
      graph->constants.emplace_back(node.outputs[0], foldConstant(node));
      continue;
    }
    nodes.push_back(std::move(node));
  }

  // Order: Kahn's algorithm over the producers of each node's inputs.
  const auto n = nodes.size();
  // declare refuses duplicate names, so each slot has at most one producing node, and -1 means no
  // node produces it.
  std::vector<int> producer(static_cast<std::size_t>(graph->slotCount), -1);
  for (std::size_t i = 0; i < n; ++i)
    for (int s : nodes[i].outputs)
      if (s >= 0) producer[static_cast<std::size_t>(s)] = static_cast<int>(i);
  // Slots ready before any node runs: graph inputs, constants (Constant nodes included) and values
  // captured from enclosing graphs.
  std::vector<bool> available(static_cast<std::size_t>(graph->slotCount), false);
  for (const auto& in : graph->inputs) available[static_cast<std::size_t>(in.slot)] = true;
  for (const auto& [slot, t] : graph->constants) available[static_cast<std::size_t>(slot)] = true;
  for (const auto& [outer, own] : graph->captures) available[static_cast<std::size_t>(own)] = true;

  std::vector<int> pending(n, 0);
  std::vector<std::vector<int>> dependents(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::set<int> deps;
    // An omitted optional input (-1) adds no dependency. A slot with no producer must be
    // available, or the file is invalid.
    auto consider = [&](int s) {
      if (s < 0) return;
      const int p = producer[static_cast<std::size_t>(s)];
      if (p >= 0) {
        deps.insert(p);
      } else if (!available[static_cast<std::size_t>(s)]) {
        invalid(where, nodes[i].where() + " reads a value nothing defines");
      }
    };
    for (int s : nodes[i].inputs) consider(s);
    // implicitInputs are this graph's slots that the node's subgraphs read, so a node owning a
    // subgraph waits for the producers of those values too.
    for (int s : nodes[i].implicitInputs) consider(s);
    // A node that reads its own output would never get ready, so it is refused with its own
    // message rather than as a cycle.
    if (deps.count(static_cast<int>(i))) invalid(where, nodes[i].where() + " reads its own output");
    // deps is a set, so a producer read twice counts once. That matches the single decrement each
    // dependents entry gives. Example: A makes x, B reads x twice, C reads B's output; pending is
    // 0, 1, 1 and the order is A, B, C.
    pending[i] = static_cast<int>(deps.size());
    for (int d : deps) dependents[static_cast<std::size_t>(d)].push_back(static_cast<int>(i));
  }
  std::queue<int> ready;
  for (std::size_t i = 0; i < n; ++i)
    if (pending[i] == 0) ready.push(static_cast<int>(i));
  std::vector<int> order;
  while (!ready.empty()) {
    const int i = ready.front();
    ready.pop();
    order.push_back(i);
    for (int d : dependents[static_cast<std::size_t>(i)])
      if (--pending[static_cast<std::size_t>(d)] == 0) ready.push(d);
  }
  // Nodes left with pending > 0 lie on a cycle or depend on one.
  if (order.size() != n) invalid(where, "the graph has a cycle");

  // graph->nodes now holds the nodes in run order; checkElementTypes and fold both rely on that
  // order.
  for (int i : order) graph->nodes.push_back(std::move(nodes[static_cast<std::size_t>(i)]));
  checkElementTypes(*graph, where);

  for (const auto& out : proto.output()) {
    ValueInfo v = readValueInfo(out, where, false);
    // Outputs are resolved through the scope, so a subgraph output may name an input, a constant
    // or a value captured from an enclosing graph.
    const int slot = scope.resolve(out.name());
    if (slot < 0) invalid(where, "graph output '" + out.name() + "' is never defined");
    v.slot = slot;
    graph->outputs.push_back(std::move(v));
  }
  knownRanks = std::move(outerRanks);
  return graph;
}

void Builder::readNode(const onnx::NodeProto& np, Node& node, Scope& scope, int depth) {
  node.op = np.op_type();
  node.name = np.name();
  node.opset = opset;
  // Only the default domain, written as empty or as "ai.onnx", is accepted.
  if (!np.domain().empty() && np.domain() != "ai.onnx")
    unsupported(where, node.where() + " is in operator domain '" + np.domain() + "'");
  // The node's signature: libonnx's schema, amended by what changed after the last
  // operator set it describes, or written here for operators new since.
  Signature sig;
  // The schema is looked up at the lower of the model's operator set and kSchemaOpset. Changes
  // made after that are then applied from kLaterVersions.
  if (const onnx::OpSchema* schema = onnx::OpSchemaRegistry::Schema(node.op, std::min(opset, kSchemaOpset), "")) {
    sig = {schema->min_input(), schema->max_input(), schema->min_output(), schema->max_output(), {}, {}};
    for (const auto& [name, entry] : schema->attributes()) {
      sig.attributes.emplace(name, entry.type);
      if (entry.required) sig.required.insert(name);
    }
    for (const auto& later : kLaterVersions) {
      if (later.op != node.op || opset < later.since) continue;
      if (later.maxInputs > 0) sig.maxIn = later.maxInputs;
      for (const auto& [name, type] : later.attributes) sig.attributes.emplace(std::string(name), type);
    }
  } else {
    // Operators without a libonnx schema must appear in kNewOperators at a version the model
    // reaches, or they are refused.
    const auto fresh = std::find_if(std::begin(kNewOperators), std::end(kNewOperators),
                                    [&](const NewOperator& o) { return o.op == node.op && opset >= o.since; });
    if (fresh == std::end(kNewOperators))
      unsupported(where, "operator " + node.op + " (operator set " + std::to_string(opset) + ") at " + node.where());
    sig = {fresh->minInputs, fresh->maxInputs, 1, 1, {}, {}};
    for (const auto& [name, type] : fresh->attributes) sig.attributes.emplace(std::string(name), type);
  }
  // Constant has no kernel: build folds it into a constant right after this returns.
  node.kernel = findKernel(node.op, opset);
  if (node.kernel == nullptr && node.op != "Constant")
    unsupported(where, "operator " + node.op + " (operator set " + std::to_string(opset) + ") at " + node.where());
  // Input and output counts are checked before any name is resolved or any subgraph is built.
  if (np.input_size() < sig.minIn || np.input_size() > sig.maxIn)
    invalid(where, node.where() + " has " + std::to_string(np.input_size()) + " inputs");
  if (np.output_size() < sig.minOut || np.output_size() > sig.maxOut)
    invalid(where, node.where() + " has " + std::to_string(np.output_size()) + " outputs");

  for (const auto& in : np.input()) {
    // An empty name is an omitted optional input and keeps its position as -1.
    if (in.empty()) {
      node.inputs.push_back(-1);
      continue;
    }
    // resolve may capture the name from an enclosing graph, which adds a slot and a capture pair
    // to this graph.
    const int slot = scope.resolve(in);
    if (slot < 0) invalid(where, node.where() + " reads '" + in + "', which nothing defines");
    node.inputs.push_back(slot);
  }
  // slots.at cannot throw here, because build declared every non-empty output before reading any
  // node.
  for (const auto& out : np.output()) node.outputs.push_back(out.empty() ? -1 : scope.slots.at(out));
  if (node.op == "Constant" && (node.outputs.empty() || node.outputs[0] < 0))
    invalid(where, node.where() + " has no output");

  // For each attribute the checks run in this order: a known name, no attribute reference, the
  // declared type matching the signature's, then a kind the runtime stores.
  for (const auto& a : np.attribute()) {
    auto it = sig.attributes.find(a.name());
    if (it == sig.attributes.end()) invalid(where, node.where() + " has an unknown attribute '" + a.name() + "'");
    if (!a.ref_attr_name().empty()) unsupported(where, node.where() + " uses attribute references");
    const auto type = declaredType(a);
    if (type != it->second) invalid(where, node.where() + " attribute '" + a.name() + "' has the wrong type");
    bool ok = false;
    Attribute attr;
    attr.kind = kindOf(type, ok);
    if (!ok) unsupported(where, node.where() + " attribute '" + a.name() + "' has an unsupported type");
    switch (attr.kind) {
      case Attribute::Kind::f: attr.f = a.f(); break;
      case Attribute::Kind::i: attr.i = a.i(); break;
      case Attribute::Kind::s: attr.s = a.s(); break;
      // Tensor attributes go through the same checks as initializers, external data included.
      case Attribute::Kind::t: attr.t = decodeTensor(a.t(), where, external); break;
      case Attribute::Kind::g: {
        // The subgraph's captures hold slots of this graph. Listing them as implicit inputs makes
        // the ordering in build wait for their producers, and makes finalize keep those values
        // alive until this node has run.
        auto sub = build(a.g(), &scope, depth + 1);
        // Values the subgraph takes from this graph (or further out, through this graph).
        for (const auto& [outer, own] : sub->captures) node.implicitInputs.push_back(outer);
        attr.g = std::move(sub);
        break;
      }
      case Attribute::Kind::floats: attr.floats.assign(a.floats().begin(), a.floats().end()); break;
      case Attribute::Kind::ints: attr.ints.assign(a.ints().begin(), a.ints().end()); break;
      case Attribute::Kind::strings: attr.strings.assign(a.strings().begin(), a.strings().end()); break;
    }
    node.attributes.emplace(a.name(), std::move(attr));
  }
  // Required attributes are checked only after all the attributes are read, so their order in the
  // file does not matter.
  for (const auto& name : sig.required)
    if (!node.attributes.count(name)) invalid(where, node.where() + " lacks the attribute '" + name + "'");
  // Element types named by attributes (Cast's target, ConstantOfShape's value, ...).
  if (const auto* to = node.attr("to"); to && to->kind == Attribute::Kind::i) {
    ElementType type;
    if (!elementTypeOf(static_cast<int>(to->i), type))
      unsupported(where, node.where() + " casts to " + typeRefusal(static_cast<int>(to->i)));
  }
  if (const KernelInfo* info = findKernelInfo(node.op)) node.halfInFloat = info->halfInFloat;
  // The kernel's own check gets one rank per input: the recorded rank for shaped graph inputs and
  // initializers, and -1 for everything else (node outputs, Constant outputs, captured values,
  // omitted inputs). A non-empty string refuses the node.
  if (const KernelInfo* info = findKernelInfo(node.op); info && info->check) {
    std::vector<int> ranks;
    for (int s : node.inputs) {
      auto it = s >= 0 ? knownRanks.find(s) : knownRanks.end();
      ranks.push_back(it == knownRanks.end() ? -1 : it->second);
    }
    if (const std::string refusal = info->check(node, ranks); !refusal.empty())
      unsupported(where, node.where() + ": " + refusal);
  }
}

Tensor Builder::foldConstant(const Node& node) {
  // The value's form is chosen by the name of its single attribute. More attributes, or none, make
  // the file invalid.
  if (node.attributes.size() != 1) invalid(where, node.where() + " needs exactly one value attribute");
  const auto& [key, a] = *node.attributes.begin();
  // value is a pointer, so the same lambda fills a tensor from one scalar (&a.f) or from a list's
  // data. Each element is converted through double by storeFromDouble.
  auto scalarOf = [](ElementType type, auto value, std::vector<std::int64_t> shape) {
    Tensor t = Tensor::allocate(type, std::move(shape));
    for (std::int64_t i = 0; i < t.count; ++i) storeFromDouble(t.data, type, i, static_cast<double>(value[i]));
    return t;
  };
  // value returns the attribute's tensor, which decodeTensor has already checked.
  if (key == "value") return a.t;
  if (key == "value_float") return scalarOf(ElementType::f32, &a.f, {});
  if (key == "value_int") return scalarOf(ElementType::i64, &a.i, {});
  if (key == "value_floats")
    return scalarOf(ElementType::f32, a.floats.data(), {static_cast<std::int64_t>(a.floats.size())});
  if (key == "value_ints") {
    Tensor t = Tensor::allocate(ElementType::i64, {static_cast<std::int64_t>(a.ints.size())});
    // value_ints are copied byte for byte into the i64 tensor, not converted through double.
    if (!a.ints.empty()) std::memcpy(t.data, a.ints.data(), a.ints.size() * sizeof(std::int64_t));
    return t;
  }
  // Any other value attribute of Constant is refused.
  unsupported(where, node.where() + " has a " + key + " value");
}

// Folds what depends on constants alone (weight reshuffles, shape arithmetic on
// constants) once at load instead of on every call, through subgraphs too: a
// subgraph's captured value that is constant in its enclosing graph becomes a constant
// of the subgraph. Input defaults are not constants: callers may override them. A node
// that fails or yields a large value is left to run (and to fail) at prediction time.
constexpr std::int64_t kMinKeptQuantized = 1024;

// outerKnown is the enclosing graph's table of constant values by slot, and null for the main
// graph.
void fold(Graph& graph, const std::vector<Tensor>* outerKnown) {
  // A folded output may be at most 64 MiB. A node with a larger output keeps running at prediction
  // time.
  constexpr std::size_t kMaxFoldedBytes = std::size_t{64} << 20;
  const auto slots = static_cast<std::size_t>(graph.slotCount);
  std::vector<Tensor> known(slots);
  std::vector<bool> isDefault(slots, false);
  for (const auto& in : graph.inputs)
    if (in.hasDefault) isDefault[static_cast<std::size_t>(in.slot)] = true;
  for (const auto& [slot, t] : graph.constants)
    if (!isDefault[static_cast<std::size_t>(slot)]) known[static_cast<std::size_t>(slot)] = t;
  std::vector<std::pair<int, int>> captures;
  // A captured value that is constant in the enclosing graph becomes a constant of this graph and
  // stops being a capture. Only the captures still needed remain, and the caller rebuilds
  // implicitInputs from them.
  for (const auto& [outer, own] : graph.captures) {
    if (outerKnown && (*outerKnown)[static_cast<std::size_t>(outer)].defined()) {
      known[static_cast<std::size_t>(own)] = (*outerKnown)[static_cast<std::size_t>(outer)];
      graph.constants.emplace_back(own, known[static_cast<std::size_t>(own)]);
    } else {
      captures.emplace_back(outer, own);
    }
  }
  graph.captures = std::move(captures);

  std::vector<Node> nodes;
  for (Node& node : graph.nodes) {
    // known already holds every value folded from earlier nodes, because nodes run in topological
    // order. Subgraphs are folded before this node is judged, and implicitInputs then holds only
    // what they still capture.
    if (!node.implicitInputs.empty() || node.op == "If" || node.op == "Loop") {
      // Fold inside the branches first; they may stop needing this graph's values.
      node.implicitInputs.clear();
      for (auto& [key, attr] : node.attributes) {
        if (attr.kind != Attribute::Kind::g || !attr.g) continue;
        fold(*attr.g, &known);
        for (const auto& [outer, own] : attr.g->captures) node.implicitInputs.push_back(outer);
      }
    }
    // Random values are drawn anew by every call; loops may run long.
    bool foldable = node.op != "If" && node.op != "Loop" && node.op.rfind("Random", 0) != 0 && node.op != "Dropout" &&
                    node.implicitInputs.empty() && !node.inputs.empty();
    // 8-bit weights stay 8-bit: their dequantization is left for the products that
    // read them (see fuseDequantizedProducts).
    if (node.op == "DequantizeLinear" && node.inputs[0] >= 0) {
      const Tensor& w = known[static_cast<std::size_t>(node.inputs[0])];
      if (w.defined() && (w.type == ElementType::i8 || w.type == ElementType::u8) && w.count >= kMinKeptQuantized)
        foldable = false;
    }
    std::vector<const Tensor*> args;
    for (int s : node.inputs) {
      // Every present input must be a known value. Omitted inputs are passed to the kernel as
      // null.
      if (s >= 0 && !known[static_cast<std::size_t>(s)].defined()) foldable = false;
      args.push_back(s >= 0 ? &known[static_cast<std::size_t>(s)] : nullptr);
    }
    if (foldable) {
      std::vector<Tensor> outs(node.outputs.size());
      RunContext context;
      bool ok = true;
      try {
        // The node's own kernel computes the folded value in a fresh RunContext. Any
        // std::exception just means the node is kept.
        runKernel(node, args, outs, context);
      } catch (const std::exception&) {
        ok = false;
      }
      for (std::size_t k = 0; ok && k < outs.size(); ++k)
        ok = node.outputs[k] < 0 || (outs[k].defined() && outs[k].bytes() <= kMaxFoldedBytes);
      if (ok) {
        for (std::size_t k = 0; k < outs.size(); ++k) {
          const int s = node.outputs[k];
          if (s < 0) continue;
          // known is updated so that later nodes can fold off this one's outputs.
          known[static_cast<std::size_t>(s)] = outs[k];
          graph.constants.emplace_back(s, std::move(outs[k]));
        }
        continue;
      }
    }
    // Kept nodes stay in their order.
    nodes.push_back(std::move(node));
  }
  graph.nodes = std::move(nodes);
}

// A MatMul whose weights are the DequantizeLinear of a constant 8-bit tensor (with
// constant scale and zero point) reads the 8-bit tensor itself and dequantizes it a
// block at a time while it multiplies: the weights stay 8-bit in memory. The
// DequantizeLinear goes when nothing else reads its result.
void fuseDequantizedProducts(Graph& graph) {
  // Subgraphs are handled first, each against its own constants. fold has already copied constant
  // captured values into them.
  for (auto& node : graph.nodes)
    for (auto& [key, attr] : node.attributes)
      if (attr.kind == Attribute::Kind::g && attr.g) fuseDequantizedProducts(*attr.g);
  const auto slots = static_cast<std::size_t>(graph.slotCount);
  std::vector<const Tensor*> constant(slots, nullptr);
  std::vector<bool> isDefault(slots, false);
  for (const auto& in : graph.inputs)
    if (in.hasDefault) isDefault[static_cast<std::size_t>(in.slot)] = true;
  // Input defaults are not treated as constants, because callers may override them.
  for (const auto& [slot, t] : graph.constants)
    if (!isDefault[static_cast<std::size_t>(slot)]) constant[static_cast<std::size_t>(slot)] = &t;
  // readers counts every read of a slot: node inputs, subgraph captures and graph outputs.
  // matmulReaders counts only reads as a MatMul's second operand where the first operand is a
  // different slot.
  std::vector<int> readers(slots, 0), matmulReaders(slots, 0);
  for (const auto& node : graph.nodes) {
    for (std::size_t k = 0; k < node.inputs.size(); ++k) {
      const int s = node.inputs[k];
      if (s < 0) continue;
      ++readers[static_cast<std::size_t>(s)];
      if (node.op == "MatMul" && k == 1 && node.inputs[0] != s) ++matmulReaders[static_cast<std::size_t>(s)];
    }
    for (int s : node.implicitInputs) ++readers[static_cast<std::size_t>(s)];
  }
  for (const auto& out : graph.outputs) ++readers[static_cast<std::size_t>(out.slot)];
  std::vector<bool> drop(graph.nodes.size(), false);
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    const Node& dq = graph.nodes[i];
    if (dq.op != "DequantizeLinear" || dq.outputs.empty() || dq.outputs[0] < 0) continue;
    bool constantInputs = true;
    for (int s : dq.inputs) constantInputs = constantInputs && (s < 0 || constant[static_cast<std::size_t>(s)]);
    if (!constantInputs) continue;
    const Tensor& w = *constant[static_cast<std::size_t>(dq.inputs[0])];
    // Only rank-2 weights of i8 or u8 are fused.
    if (w.rank() != 2 || (w.type != ElementType::i8 && w.type != ElementType::u8)) continue;
    const int out = dq.outputs[0];
    if (matmulReaders[static_cast<std::size_t>(out)] == 0) continue;
    for (auto& node : graph.nodes) {
      // Every MatMul reading this result as its second operand is rewritten. Its inputs become A,
      // the 8-bit weights, the scale and the zero point (-1 when the DequantizeLinear has none).
      if (node.op != "MatMul" || node.inputs.size() != 2 || node.inputs[1] != out || node.inputs[0] == out) continue;
      node.inputs = {node.inputs[0], dq.inputs[0], dq.inputs[1], dq.inputs.size() > 2 ? dq.inputs[2] : -1};
      // The DequantizeLinear's axis attribute is carried over. When it has none, the MatMul gets
      // axis 1.
      node.attributes["axis"] = dq.attributes.count("axis") ? dq.attributes.at("axis") : Attribute{};
      if (!dq.attributes.count("axis")) node.attributes["axis"].i = 1;
      node.kernel = kernelMatMulDequantized;
    }
    // The DequantizeLinear is dropped only when every read was a rewritten MatMul. With 3 readers
    // and 2 of them MatMuls, it stays for the third.
    drop[i] = readers[static_cast<std::size_t>(out)] == matmulReaders[static_cast<std::size_t>(out)];
  }
  std::vector<Node> kept;
  for (std::size_t i = 0; i < graph.nodes.size(); ++i)
    if (!drop[i]) kept.push_back(std::move(graph.nodes[i]));
  graph.nodes = std::move(kept);
}

// After folding: drops constants nothing reads, works out when each computed value can
// be released, and indexes the constants by slot.
void finalize(Graph& graph) {
  const auto slots = static_cast<std::size_t>(graph.slotCount);
  // Subgraphs are finalized first, each over its own slots.
  for (auto& node : graph.nodes)
    for (auto& [key, attr] : node.attributes)
      if (attr.kind == Attribute::Kind::g && attr.g) finalize(*attr.g);

  std::vector<bool> read(slots, false);
  std::vector<int> lastUse(slots, -1);
  // lastUse holds the index, in run order, of the last node that reads each slot, counting
  // subgraph captures.
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    for (int s : graph.nodes[i].inputs)
      if (s >= 0) read[static_cast<std::size_t>(s)] = true, lastUse[static_cast<std::size_t>(s)] = static_cast<int>(i);
    for (int s : graph.nodes[i].implicitInputs)
      read[static_cast<std::size_t>(s)] = true, lastUse[static_cast<std::size_t>(s)] = static_cast<int>(i);
  }
  std::vector<bool> keep(slots, false);
  // Graph outputs are never released, and any constant they name is kept.
  for (const auto& out : graph.outputs)
    keep[static_cast<std::size_t>(out.slot)] = read[static_cast<std::size_t>(out.slot)] = true;
  // Inputs count as read, so an input's default stays even when no node reads the input.
  for (const auto& in : graph.inputs) read[static_cast<std::size_t>(in.slot)] = true;
  std::vector<std::pair<int, Tensor>> kept;
  // Constants no node reads and no output names are dropped, for example weights that only fed
  // folded nodes.
  for (auto& c : graph.constants)
    if (read[static_cast<std::size_t>(c.first)]) kept.push_back(std::move(c));
  graph.constants = std::move(kept);

  graph.releaseAfter.assign(graph.nodes.size(), {});
  // releaseAfter[i] lists the slots whose last reader is node i, apart from graph outputs.
  for (std::size_t s = 0; s < slots; ++s) {
    const int last = lastUse[s];
    if (last >= 0 && !keep[s]) graph.releaseAfter[static_cast<std::size_t>(last)].push_back(static_cast<int>(s));
  }
  graph.constantBySlot.assign(slots, nullptr);
  // These pointers point into graph.constants, so that vector must not grow or be replaced after
  // this point.
  for (const auto& [slot, t] : graph.constants) graph.constantBySlot[static_cast<std::size_t>(slot)] = &t;
}

}  // namespace

LoadedGraph loadGraph(std::span<const std::byte> bytes, const std::string& where, const std::filesystem::path& folder,
                      bool rewrite) {
  // The size is checked before ParseFromArray, which takes the length as an int.
  if (bytes.size() > kMaxGraphBytes) invalid(where, "the graph file is larger than 2 GiB");
  onnx::ModelProto model;
  if (!model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    invalid(where, "the graph file is not a readable ONNX model (truncated or damaged)");
  if (!model.has_graph()) invalid(where, "the graph file holds no graph");
  // IR versions 3 to 10 are accepted.
  if (model.ir_version() < 3 || model.ir_version() > 10)
    unsupported(where, "IR version " + std::to_string(model.ir_version()));
  if (model.functions_size() > 0) unsupported(where, "model-local functions");
  if (model.training_info_size() > 0) unsupported(where, "training information");

  ExternalData external(folder);
  Builder builder{where, 0, &external};
  // Imports of other domains are skipped here; readNode refuses any node that uses them. When
  // several standard imports appear, the last one's version is kept.
  for (const auto& imp : model.opset_import()) {
    if (imp.domain().empty() || imp.domain() == "ai.onnx") {
      if (imp.version() < kMinOpset || imp.version() > kMaxOpset)
        unsupported(where, "operator set version " + std::to_string(imp.version()) +
                               " (supported: " + std::to_string(kMinOpset) + " to " + std::to_string(kMaxOpset) + ")");
      builder.opset = static_cast<int>(imp.version());
    }
  }
  if (builder.opset == 0) invalid(where, "the graph imports no version of the standard operator set");

  LoadedGraph loaded;
  loaded.opset = builder.opset;
  // The main graph is built with no enclosing scope at depth 0.
  auto graph = builder.build(model.graph(), nullptr, 0);
  if (!graph->captures.empty()) invalid(where, "the main graph reads values nothing defines");
  // The order matters. fold runs first and leaves large 8-bit DequantizeLinear nodes in place for
  // fuseDequantizedProducts; the optional rewrites follow. finalize comes last, because release
  // points and constantBySlot depend on the final node and constant lists.
  fold(*graph, nullptr);
  fuseDequantizedProducts(*graph);
  if (rewrite) {
    fuseProducts(*graph);
    fuseElementwise(*graph);
    fuseTransposedOperands(*graph);
    prepareRecurrentWeights(*graph);
  }
  finalize(*graph);
  loaded.graph = std::move(graph);
  // When a metadata key repeats, the last value wins.
  for (const auto& p : model.metadata_props()) loaded.metadataProps[p.key()] = p.value();
  loaded.producerName = model.producer_name();
  // The external files that ExternalData read while tensors were decoded.
  loaded.externalFiles = external.locations();
  return loaded;
}

}  // namespace platform::ml::internal
