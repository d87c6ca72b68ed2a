/*
 * Holds the table of operators the runtime can run. Each entry names its kernel function, the
 * operator sets it serves, a list of element types, and an optional check that refuses nodes from
 * their attributes and input ranks before prediction. Lookups scan the table by name and then
 * filter by operator set. The file also carries the shape helpers kernels share (axis
 * normalization, broadcasting, strides and dimension products), which report failures through fail
 * with the node for context.
 */
#include <algorithm>
#include <array>
#include <string_view>

#include "platform/ml/internal/Kernels.h"

namespace platform::ml::internal {

namespace {

// Element-type lists shared by the table entries, written as comma-separated names.
constexpr std::string_view kFloats = "float, float16, double";
constexpr std::string_view kNumbers = "float, float16, double, int8, uint8, int32, int64";
constexpr std::string_view kAll = "float, float16, double, int8, uint8, int32, int64, bool";
constexpr std::string_view kBool = "bool";
constexpr std::string_view kOrdered = "float, float16, double, int32, int64";
constexpr std::string_view kHalf = "float, float16";
constexpr std::string_view kFloat = "float";
constexpr std::string_view kBytes = "int8, uint8";
constexpr std::string_view kQuantizable = "float, float16, double, int32";
constexpr std::string_view kQuantized = "int8, uint8, int32";
constexpr std::string_view kPooled = "float, float16, double, int8, uint8";

// Refusals known from the node alone: what a kernel would only find at prediction time.
std::string checkResize(const Node& node, std::span<const int>) {
  // Checks return an empty string to accept a node and a message to refuse it. Resize accepts
  // nearest, linear and cubic, and an absent mode counts as nearest.
  const std::string mode = node.attrString("mode", "nearest");
  if (mode != "nearest" && mode != "linear" && mode != "cubic") return "Resize mode '" + mode + "' is not supported";
  return {};
}

std::string checkGelu(const Node& node, std::span<const int>) {
  // A missing approximate attribute counts as none.
  const std::string approximate = node.attrString("approximate", "none");
  if (approximate != "none" && approximate != "tanh") return "Gelu approximation '" + approximate + "' is unknown";
  return {};
}

// ranks holds input ranks. A rank above 4 for either of the first two (data and weights for Conv)
// means more than two spatial dimensions beyond batch and channel, as in [N,C,D,H,W].
std::string checkSpatial(const Node& node, std::span<const int> ranks) {
  for (std::size_t i = 0; i < ranks.size() && i < 2; ++i)
    if (ranks[i] > 4) return node.op + " over more than 2 spatial dimensions is not supported";
  // Attributes with more than two values are refused the same way, as are pads with more than four
  // (a begin and an end per spatial dimension).
  for (const char* key : {"kernel_shape", "strides", "dilations"})
    if (const auto* v = node.attrInts(key); v && v->size() > 2)
      return node.op + " over more than 2 spatial dimensions is not supported";
  if (const auto* v = node.attrInts("pads"); v && v->size() > 4)
    return node.op + " over more than 2 spatial dimensions is not supported";
  return {};
}

std::string checkBatchNormalization(const Node& node, std::span<const int>) {
  // Either attribute, when absent, counts as the accepted case: training_mode 0 and spatial 1.
  if (node.attrInt("training_mode", 0) != 0) return "BatchNormalization in training mode is not supported";
  if (node.attrInt("spatial", 1) == 0) return "BatchNormalization with spatial=0 is not supported";
  return {};
}

// findKernelInfo scans in order and returns the first match, so an op listed twice resolves to its
// earlier entry. The order is not alphabetical, so no lookup may assume sorting. Several ops share
// one kernel function, such as ArgMax and ArgMin or the Reduce family, so that function receives
// nodes of each of them.
constexpr std::array kKernels = {
    KernelInfo{"Abs", kernelUnary, 7, kNumbers},
    KernelInfo{"Add", kernelBinary, 7, kNumbers},
    KernelInfo{"And", kernelBinary, 7, kBool},
    KernelInfo{"ArgMax", kernelArgMax, 7, kOrdered},
    KernelInfo{"Cast", kernelCast, 7, kAll},
    KernelInfo{"Ceil", kernelUnary, 7, kFloats},
    KernelInfo{"Clip", kernelClip, 7, kNumbers},
    KernelInfo{"Concat", kernelConcat, 7, kAll},
    KernelInfo{"ConstantOfShape", kernelConstantOfShape, 9, kAll},
    KernelInfo{"Conv", kernelConv, 7, kHalf, checkSpatial, true},
    KernelInfo{"ConvTranspose", kernelConvTranspose, 7, kHalf, checkSpatial, true},
    KernelInfo{"Cos", kernelUnary, 7, kFloats},
    KernelInfo{"CumSum", kernelCumSum, 11, kOrdered},
    KernelInfo{"Div", kernelBinary, 7, kNumbers},
    KernelInfo{"Equal", kernelBinary, 7, kAll},
    KernelInfo{"Erf", kernelUnary, 9, kFloats},
    KernelInfo{"Exp", kernelUnary, 7, kFloats},
    KernelInfo{"Expand", kernelExpand, 8, kAll},
    KernelInfo{"Flatten", kernelFlatten, 7, kAll},
    KernelInfo{"Floor", kernelUnary, 7, kFloats},
    KernelInfo{"GRU", kernelGRU, 7, kHalf, nullptr, true},
    KernelInfo{"Gather", kernelGather, 7, kAll},
    KernelInfo{"Gemm", kernelGemm, 7, kHalf, nullptr, true},
    KernelInfo{"Greater", kernelBinary, 7, kNumbers},
    KernelInfo{"GreaterOrEqual", kernelBinary, 12, kNumbers},
    KernelInfo{"Identity", kernelIdentity, 7, kAll},
    KernelInfo{"If", kernelIf, 7, kAll},
    KernelInfo{"InstanceNormalization", kernelInstanceNormalization, 7, kHalf, nullptr, true},
    KernelInfo{"LSTM", kernelLSTM, 7, kHalf, nullptr, true},
    KernelInfo{"LayerNormalization", kernelLayerNormalization, 17, kHalf, nullptr, true},
    KernelInfo{"Less", kernelBinary, 7, kNumbers},
    KernelInfo{"LessOrEqual", kernelBinary, 12, kNumbers},
    KernelInfo{"Log", kernelUnary, 7, kFloats},
    KernelInfo{"LogSoftmax", kernelSoftmax, 7, kFloats},
    KernelInfo{"MatMul", kernelMatMul, 7, kOrdered, nullptr, true},
    KernelInfo{"Max", kernelVariadic, 7, kNumbers},
    KernelInfo{"Mean", kernelVariadic, 7, kFloats},
    KernelInfo{"Min", kernelVariadic, 7, kNumbers},
    KernelInfo{"Mul", kernelBinary, 7, kNumbers},
    KernelInfo{"Neg", kernelUnary, 7, kNumbers},
    KernelInfo{"Not", kernelUnary, 7, kBool},
    KernelInfo{"Or", kernelBinary, 7, kBool},
    KernelInfo{"Pad", kernelPad, 7, kAll, nullptr, false, 17},
    KernelInfo{"Pow", kernelBinary, 7, kNumbers},
    KernelInfo{"Range", kernelRange, 11, kOrdered},
    KernelInfo{"Reciprocal", kernelUnary, 7, kFloats},
    KernelInfo{"ReduceMax", kernelReduce, 7, kOrdered},
    KernelInfo{"ReduceMean", kernelReduce, 7, kOrdered},
    KernelInfo{"ReduceMin", kernelReduce, 7, kOrdered},
    KernelInfo{"ReduceSum", kernelReduce, 7, kOrdered},
    KernelInfo{"Relu", kernelUnary, 7, kNumbers},
    KernelInfo{"Reshape", kernelReshape, 7, kAll},
    KernelInfo{"Resize", kernelResize, 10, kFloats, checkResize, false, 17},
    KernelInfo{"Round", kernelUnary, 11, kFloats},
    KernelInfo{"ScatterElements", kernelScatterElements, 11, kAll},
    KernelInfo{"ScatterND", kernelScatterND, 11, kAll},
    KernelInfo{"Shape", kernelShape, 7, kAll},
    KernelInfo{"Sigmoid", kernelUnary, 7, kFloats},
    KernelInfo{"Sin", kernelUnary, 7, kFloats},
    KernelInfo{"Size", kernelSize, 7, kAll},
    KernelInfo{"Slice", kernelSlice, 7, kAll},
    KernelInfo{"Softmax", kernelSoftmax, 7, kFloats},
    KernelInfo{"Split", kernelSplit, 7, kAll},
    KernelInfo{"Sqrt", kernelUnary, 7, kFloats},
    KernelInfo{"Squeeze", kernelSqueeze, 7, kAll},
    KernelInfo{"Sub", kernelBinary, 7, kNumbers},
    KernelInfo{"Sum", kernelVariadic, 7, kNumbers},
    KernelInfo{"Tanh", kernelUnary, 7, kFloats},
    KernelInfo{"Tile", kernelTile, 7, kAll},
    KernelInfo{"TopK", kernelTopK, 10, kOrdered},
    KernelInfo{"Transpose", kernelTranspose, 7, kAll},
    KernelInfo{"Unsqueeze", kernelUnsqueeze, 7, kAll},
    KernelInfo{"Where", kernelWhere, 9, kAll},
    KernelInfo{"Xor", kernelBinary, 7, kBool},
    KernelInfo{"Acos", kernelUnary, 7, kFloats},
    KernelInfo{"Acosh", kernelUnary, 9, kFloats},
    KernelInfo{"ArgMin", kernelArgMax, 7, kOrdered},
    KernelInfo{"Asin", kernelUnary, 7, kFloats},
    KernelInfo{"Asinh", kernelUnary, 9, kFloats},
    KernelInfo{"Atan", kernelUnary, 7, kFloats},
    KernelInfo{"Atanh", kernelUnary, 9, kFloats},
    KernelInfo{"AveragePool", kernelPool, 7, kFloats, nullptr, true},
    KernelInfo{"BatchNormalization", kernelBatchNormalization, 7, kFloats, checkBatchNormalization, true},
    KernelInfo{"Celu", kernelActivation, 12, kFloats, nullptr, true},
    KernelInfo{"Cosh", kernelUnary, 9, kFloats},
    KernelInfo{"Dropout", kernelDropout, 7, kAll},
    KernelInfo{"Einsum", kernelEinsum, 12, kNumbers},
    KernelInfo{"Elu", kernelActivation, 7, kFloats, nullptr, true},
    KernelInfo{"GatherElements", kernelGatherElements, 11, kAll},
    KernelInfo{"GatherND", kernelGatherND, 11, kAll},
    KernelInfo{"Gelu", kernelActivation, 20, kFloats, checkGelu, true},
    KernelInfo{"GlobalAveragePool", kernelGlobalPool, 7, kFloats},
    KernelInfo{"GlobalMaxPool", kernelGlobalPool, 7, kFloats},
    KernelInfo{"HardSigmoid", kernelActivation, 7, kFloats, nullptr, true},
    KernelInfo{"HardSwish", kernelActivation, 14, kFloats, nullptr, true},
    KernelInfo{"IsInf", kernelIsNaNOrInf, 10, kFloats},
    KernelInfo{"IsNaN", kernelIsNaNOrInf, 9, kFloats},
    KernelInfo{"LeakyRelu", kernelActivation, 7, kFloats, nullptr, true},
    KernelInfo{"Loop", kernelLoop, 7, kAll},
    KernelInfo{"MaxPool", kernelPool, 7, kPooled, nullptr, true},
    KernelInfo{"Mod", kernelBinary, 10, kNumbers},
    KernelInfo{"NonZero", kernelNonZero, 9, kAll},
    KernelInfo{"OneHot", kernelOneHot, 9, kAll},
    KernelInfo{"PRelu", kernelBinary, 7, kNumbers},
    KernelInfo{"RandomNormalLike", kernelRandomLike, 7, kAll},
    KernelInfo{"RandomUniformLike", kernelRandomLike, 7, kAll},
    KernelInfo{"ReduceL1", kernelReduce, 7, kOrdered},
    KernelInfo{"ReduceL2", kernelReduce, 7, kOrdered},
    KernelInfo{"ReduceLogSum", kernelReduce, 7, kOrdered},
    KernelInfo{"ReduceLogSumExp", kernelReduce, 7, kOrdered},
    KernelInfo{"ReduceProd", kernelReduce, 7, kOrdered},
    KernelInfo{"ReduceSumSquare", kernelReduce, 7, kOrdered},
    KernelInfo{"Selu", kernelActivation, 7, kFloats, nullptr, true},
    KernelInfo{"Sign", kernelUnary, 9, kNumbers},
    KernelInfo{"Sinh", kernelUnary, 9, kFloats},
    KernelInfo{"Softplus", kernelActivation, 7, kFloats, nullptr, true},
    KernelInfo{"Softsign", kernelActivation, 7, kFloats, nullptr, true},
    KernelInfo{"Tan", kernelUnary, 7, kFloats},
    KernelInfo{"ThresholdedRelu", kernelActivation, 10, kFloats, nullptr, true},
    KernelInfo{"Trilu", kernelTrilu, 14, kAll},
    KernelInfo{"DFT", kernelDFT, 17, kFloats, nullptr, false, 19},
    KernelInfo{"STFT", kernelSTFT, 17, kFloats},
    KernelInfo{"ConvInteger", kernelConvInteger, 10, kBytes, checkSpatial},
    KernelInfo{"DequantizeLinear", kernelDequantizeLinear, 10, kQuantized, nullptr, false, 20},
    KernelInfo{"DynamicQuantizeLinear", kernelDynamicQuantizeLinear, 11, kFloat},
    KernelInfo{"MatMulInteger", kernelMatMulInteger, 10, kBytes},
    KernelInfo{"QLinearMatMul", kernelQLinearMatMul, 10, kBytes},
    KernelInfo{"QuantizeLinear", kernelQuantizeLinear, 10, kQuantizable, nullptr, false, 20},
};

}  // namespace

// Exposes the whole table for callers that walk every entry.
std::span<const KernelInfo> kernelTable() { return kKernels; }

// Does a linear search by exact name and returns nullptr for an unknown op.
const KernelInfo* findKernelInfo(const std::string& op) {
  for (const auto& e : kKernels)
    if (e.op == op) return &e;
  return nullptr;
}

KernelFn findKernel(const std::string& op, int opset) {
  // Kernels read the node's operator-set version where semantics changed.
  const KernelInfo* info = findKernelInfo(op);
  // Returns nullptr both for an unknown op and for an opset outside the entry's
  // firstOpset..lastOpset range, so a known op can still lack a kernel.
  return info && opset >= info->firstOpset && opset <= info->lastOpset ? info->kernel : nullptr;
}

// Ignores the operator set, unlike findKernel.
bool hasKernel(const std::string& op) { return findKernelInfo(op) != nullptr; }

// Maps -rank..rank-1 onto 0..rank-1. For rank 3, -1 becomes 2, while 3 and -4 fail. For rank 0
// every axis fails, which is why kernels reject scalars first with their own message.
std::int64_t normalizeAxis(const Node& node, std::int64_t axis, std::int64_t rank) {
  if (axis < -rank || axis >= rank)
    fail(node, "axis " + std::to_string(axis) + " outside a tensor of rank " + std::to_string(rank));
  return axis < 0 ? axis + rank : axis;
}

std::vector<std::int64_t> broadcastShapes(const Node& node, std::span<const std::int64_t> a,
                                          std::span<const std::int64_t> b) {
  // Aligns the two shapes from the right.
  const std::size_t rank = std::max(a.size(), b.size());
  std::vector<std::int64_t> out(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    // Missing leading dimensions read as 1: for a of length 2 at rank 3, i=0 gives 1 and i=1 reads
    // a[0].
    const std::int64_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
    const std::int64_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
    // Dimensions must be equal or one of them 1: [3,1,5] with [4,5] gives [3,4,5], while [2] with
    // [3] fails.
    if (da != db && da != 1 && db != 1)
      fail(node, "shapes " + shapeString(a) + " and " + shapeString(b) + " do not broadcast");
    // A 1 yields the other dimension, so [0] with [1] gives [0].
    out[i] = da == 1 ? db : da;
  }
  return out;
}

// Gives strides for reading a tensor of shape as if it had outShape. Broadcast and missing leading
// dimensions get stride 0, so [4,1] in [3,4,5] gives [0,1,0].
std::vector<std::int64_t> broadcastStrides(std::span<const std::int64_t> shape,
                                           std::span<const std::int64_t> outShape) {
  std::vector<std::int64_t> strides(outShape.size(), 0);
  std::int64_t stride = 1;
  for (std::size_t i = shape.size(); i > 0; --i) {
    // o pairs the trailing dimensions of shape with those of outShape, so shape may not be longer
    // than outShape.
    const std::size_t o = outShape.size() - (shape.size() - i) - 1;
    // The running stride still multiplies by a size-1 dimension, which leaves it unchanged.
    strides[o] = shape[i - 1] == 1 ? 0 : stride;
    stride *= shape[i - 1];
  }
  return strides;
}

std::vector<std::int64_t> contiguousStrides(std::span<const std::int64_t> shape) {
  std::vector<std::int64_t> strides(shape.size(), 1);
  // Row-major strides: [2,3,4] gives [12,4,1], and an empty shape gives no strides.
  for (std::size_t i = shape.size(); i > 1; --i) strides[i - 2] = strides[i - 1] * shape[i - 1];
  return strides;
}

std::int64_t product(std::span<const std::int64_t> shape, std::size_t from, std::size_t to) {
  std::int64_t p = 1;
  // Multiplies dimensions from..to-1, clipped to the shape. An empty range gives 1, so a split at
  // axis 0 has outer 1.
  for (std::size_t i = from; i < to && i < shape.size(); ++i) p *= shape[i];
  return p;
}

void requireFloat(const Node& node, const Tensor& t) {
  // Refuses every element type but f32 and f64, naming the refused type.
  if (t.type != ElementType::f32 && t.type != ElementType::f64)
    fail(node, std::string("element type ") + nameOf(t.type) + " is not supported (float or double only)");
}

}  // namespace platform::ml::internal
