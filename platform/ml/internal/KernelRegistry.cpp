#include <algorithm>
#include <array>
#include <string_view>

#include "platform/ml/internal/Kernels.h"

namespace platform::ml::internal {

namespace {

struct Entry {
  std::string_view op;
  KernelFn kernel;
};

constexpr std::array kKernels = {
    Entry{"Abs", kernelUnary},         Entry{"Add", kernelBinary},          Entry{"ArgMax", kernelArgMax},
    Entry{"Cast", kernelCast},         Entry{"Ceil", kernelUnary},          Entry{"Concat", kernelConcat},
    Entry{"Cos", kernelUnary},         Entry{"Div", kernelBinary},          Entry{"Equal", kernelBinary},
    Entry{"Erf", kernelUnary},         Entry{"Exp", kernelUnary},           Entry{"Flatten", kernelFlatten},
    Entry{"Floor", kernelUnary},       Entry{"Gather", kernelGather},       Entry{"Gemm", kernelGemm},
    Entry{"Greater", kernelBinary},    Entry{"Identity", kernelIdentity},   Entry{"Less", kernelBinary},
    Entry{"Log", kernelUnary},         Entry{"LogSoftmax", kernelSoftmax},  Entry{"MatMul", kernelMatMul},
    Entry{"Mul", kernelBinary},        Entry{"Neg", kernelUnary},           Entry{"Not", kernelUnary},
    Entry{"Pow", kernelBinary},        Entry{"Reciprocal", kernelUnary},    Entry{"ReduceMax", kernelReduce},
    Entry{"ReduceMean", kernelReduce}, Entry{"ReduceMin", kernelReduce},    Entry{"ReduceSum", kernelReduce},
    Entry{"Relu", kernelUnary},        Entry{"Reshape", kernelReshape},     Entry{"Round", kernelUnary},
    Entry{"Shape", kernelShape},       Entry{"Sigmoid", kernelUnary},       Entry{"Sin", kernelUnary},
    Entry{"Slice", kernelSlice},       Entry{"Softmax", kernelSoftmax},     Entry{"Sqrt", kernelUnary},
    Entry{"Squeeze", kernelSqueeze},   Entry{"Sub", kernelBinary},          Entry{"Tanh", kernelUnary},
    Entry{"Transpose", kernelTranspose}, Entry{"Unsqueeze", kernelUnsqueeze},
    Entry{"If", kernelIf},             Entry{"ConstantOfShape", kernelConstantOfShape},
    Entry{"Size", kernelSize},         Entry{"Range", kernelRange},         Entry{"Where", kernelWhere},
    Entry{"Expand", kernelExpand},     Entry{"Tile", kernelTile},           Entry{"Pad", kernelPad},
    Entry{"Conv", kernelConv},         Entry{"ConvTranspose", kernelConvTranspose},
    Entry{"LSTM", kernelLSTM},         Entry{"GRU", kernelGRU},
    Entry{"Min", kernelVariadic},      Entry{"Max", kernelVariadic},        Entry{"Sum", kernelVariadic},
    Entry{"Mean", kernelVariadic},     Entry{"Clip", kernelClip},           Entry{"And", kernelBinary},
    Entry{"Or", kernelBinary},         Entry{"Xor", kernelBinary},          Entry{"LessOrEqual", kernelBinary},
    Entry{"GreaterOrEqual", kernelBinary},
    Entry{"LayerNormalization", kernelLayerNormalization},
    Entry{"InstanceNormalization", kernelInstanceNormalization},
    Entry{"Split", kernelSplit},       Entry{"CumSum", kernelCumSum},       Entry{"TopK", kernelTopK},
    Entry{"ScatterND", kernelScatterND}, Entry{"ScatterElements", kernelScatterElements},
    Entry{"Resize", kernelResize},
};

}  // namespace

KernelFn findKernel(const std::string& op, int opset) {
  (void)opset;  // kernels read the node's operator-set version where semantics changed
  for (const auto& e : kKernels)
    if (e.op == op) return e.kernel;
  return nullptr;
}

std::int64_t normalizeAxis(const Node& node, std::int64_t axis, std::int64_t rank) {
  if (axis < -rank || axis >= rank)
    fail(node, "axis " + std::to_string(axis) + " outside a tensor of rank " + std::to_string(rank));
  return axis < 0 ? axis + rank : axis;
}

std::vector<std::int64_t> broadcastShapes(const Node& node, std::span<const std::int64_t> a,
                                          std::span<const std::int64_t> b) {
  const std::size_t rank = std::max(a.size(), b.size());
  std::vector<std::int64_t> out(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    const std::int64_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
    const std::int64_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
    if (da != db && da != 1 && db != 1)
      fail(node, "shapes " + shapeString(a) + " and " + shapeString(b) + " do not broadcast");
    out[i] = da == 1 ? db : da;
  }
  return out;
}

std::vector<std::int64_t> broadcastStrides(std::span<const std::int64_t> shape,
                                           std::span<const std::int64_t> outShape) {
  std::vector<std::int64_t> strides(outShape.size(), 0);
  std::int64_t stride = 1;
  for (std::size_t i = shape.size(); i > 0; --i) {
    const std::size_t o = outShape.size() - (shape.size() - i) - 1;
    strides[o] = shape[i - 1] == 1 ? 0 : stride;
    stride *= shape[i - 1];
  }
  return strides;
}

std::vector<std::int64_t> contiguousStrides(std::span<const std::int64_t> shape) {
  std::vector<std::int64_t> strides(shape.size(), 1);
  for (std::size_t i = shape.size(); i > 1; --i) strides[i - 2] = strides[i - 1] * shape[i - 1];
  return strides;
}

std::int64_t product(std::span<const std::int64_t> shape, std::size_t from, std::size_t to) {
  std::int64_t p = 1;
  for (std::size_t i = from; i < to && i < shape.size(); ++i) p *= shape[i];
  return p;
}

void requireFloat(const Node& node, const Tensor& t) {
  if (t.type != ElementType::f32 && t.type != ElementType::f64)
    fail(node, std::string("element type ") + nameOf(t.type) + " is not supported (float or double only)");
}

}  // namespace platform::ml::internal
