// Reductions over axes, softmax and argmax.

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/dsp/VectorMath.h"
#include "platform/ml/internal/Kernels.h"

namespace platform::ml::internal {

namespace {

// f32 and f64 are returned as they are. Other element types are converted into a new f32 tensor
// through a flat, stride-1 copy.
Tensor asFloatTensor(const Tensor& t) {
  if (t.type == ElementType::f32 || t.type == ElementType::f64) return t;
  Tensor out = Tensor::allocate(ElementType::f32, t.shape);
  const std::vector<std::int64_t> one{1}, flat{t.count};
  copyStrided(t.data, t.type, one, out.data, out.type, one, flat);
  return out;
}

Tensor backTo(const Tensor& t, ElementType type) {
  if (t.type == type) return t;
  Tensor out = Tensor::allocate(type, t.shape);
  // The tensor is treated as one flat run of count elements, since both sides are contiguous with
  // the same shape.
  const std::vector<std::int64_t> one{1}, flat{t.count};
  copyStrided(t.data, t.type, one, out.data, type, one, flat);
  return out;
}

// Every input element is accumulated in double at its output position, then the op's final step
// (mean, sqrt, log) is applied.
template <typename T>
void reduce(const std::string& op, const Tensor& x, const std::vector<bool>& reduced, Tensor& y) {
  const std::size_t rank = x.shape.size();
  // Output offset of every input element: reduced dims contribute nothing.
  std::vector<std::int64_t> outStrides(rank, 0);
  std::int64_t stride = 1;
  // outStrides gives each kept dimension its stride in the output, and 0 for each reduced one.
  // Example shape [2, 3, 4] reducing axis 1: {4, 0, 1}, so element (1, 2, 3) adds into output 4 +
  // 3 = 7.
  for (std::size_t d = rank; d > 0; --d) {
    if (!reduced[d - 1]) {
      outStrides[d - 1] = stride;
      stride *= x.shape[d - 1];
    }
  }
  const bool isMax = op == "ReduceMax", isMin = op == "ReduceMin", isProd = op == "ReduceProd";
  const bool squares = op == "ReduceSumSquare" || op == "ReduceL2", absolute = op == "ReduceL1";
  const bool exps = op == "ReduceLogSumExp";
  // Each accumulator starts at its op's identity: -inf for max, +inf for min, 1 for product, 0 for
  // the sums.
  std::vector<double> acc(static_cast<std::size_t>(y.count), isMax    ? -std::numeric_limits<double>::infinity()
                                                             : isMin  ? std::numeric_limits<double>::infinity()
                                                             : isProd ? 1.0
                                                                      : 0.0);
  const T* px = x.as<T>();
  std::vector<std::int64_t> index(rank, 0);
  std::int64_t o = 0;
  for (std::int64_t i = 0; i < x.count; ++i) {
    const double v = static_cast<double>(px[i]);
    double& a = acc[static_cast<std::size_t>(o)];
    if (isMax) a = std::max(a, v);
    else if (isMin) a = std::min(a, v);
    else if (isProd) a *= v;
    else if (squares) a += v * v;
    else if (absolute) a += std::fabs(v);
    else if (exps) a += std::exp(v);
    else a += v;
    // o follows i like an odometer: the last dimension advances, and a dimension that wraps
    // removes its whole contribution (stride times length) and carries into the next dimension up.
    for (std::size_t d = rank; d > 0; --d) {
      o += outStrides[d - 1];
      if (++index[d - 1] < x.shape[d - 1]) break;
      o -= outStrides[d - 1] * x.shape[d - 1];
      index[d - 1] = 0;
    }
  }
  // n is the number of input elements folded into each output, used only for the mean.
  std::int64_t n = 1;
  for (std::size_t d = 0; d < rank; ++d)
    if (reduced[d]) n *= x.shape[d];
  const bool mean = op == "ReduceMean";
  for (std::int64_t j = 0; j < y.count; ++j) {
    double v = acc[static_cast<std::size_t>(j)];
    // A mean over zero elements gives NaN. The other ops return their identity instead, so LogSum
    // over nothing is log(0).
    if (mean) v = n == 0 ? std::numeric_limits<double>::quiet_NaN() : v / static_cast<double>(n);
    if (op == "ReduceL2") v = std::sqrt(v);
    if (exps || op == "ReduceLogSum") v = std::log(v);
    y.as<T>()[j] = static_cast<T>(v);
  }
}

}  // namespace

// Integer inputs are reduced in double and float16 in float. The result is converted back to the
// input's element type.
void kernelReduce(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& original = input(node, in, 0);
  const ElementType resultType = original.type;
  if (resultType != ElementType::f32 && resultType != ElementType::f64 && resultType != ElementType::f16 &&
      resultType != ElementType::i32 && resultType != ElementType::i64)
    fail(node, std::string("element type ") + nameOf(resultType) + " is not supported");
  const bool integer = resultType == ElementType::i32 || resultType == ElementType::i64;
  const Tensor x = integer ? backTo(original, ElementType::f64) : asFloatTensor(original);
  const std::int64_t rank = x.rank();
  std::vector<std::int64_t> axes;
  bool emptyMeansNothing = false;
  // Axes come from an input for ReduceSum from opset 13 and for every reduction from opset 18;
  // earlier they come from the attribute.
  if ((node.op == "ReduceSum" && node.opset >= 13) || node.opset >= 18) {
    if (hasInput(in, 1)) {
      const Tensor& a = *in[1];
      if (a.type != ElementType::i64) fail(node, "axes must be int64");
      axes = toInts(a);
    }
    emptyMeansNothing = node.attrInt("noop_with_empty_axes", 0) != 0;
  } else if (const auto* a = node.attrInts("axes")) {
    axes = *a;
  }
  const bool keepDims = node.attrInt("keepdims", 1) != 0;
  // With no axes, every dimension is reduced unless noop_with_empty_axes is set. In that case
  // nothing is reduced and each output takes exactly one input element.
  std::vector<bool> reduced(static_cast<std::size_t>(rank), axes.empty() && !emptyMeansNothing);
  for (auto a : axes) {
    const auto ax = static_cast<std::size_t>(normalizeAxis(node, a, rank));
    // An axis given twice is rejected rather than reduced twice.
    if (reduced[ax]) fail(node, "axis " + std::to_string(a) + " is repeated");
    reduced[ax] = true;
  }
  std::vector<std::int64_t> shape;
  // keepdims keeps each reduced dimension as length 1; otherwise it is dropped.
  for (std::size_t d = 0; d < static_cast<std::size_t>(rank); ++d) {
    if (!reduced[d]) shape.push_back(x.shape[d]);
    else if (keepDims) shape.push_back(1);
  }
  Tensor y = Tensor::allocate(x.type, shape);
  if (x.type == ElementType::f32) reduce<float>(node.op, x, reduced, y);
  else reduce<double>(node.op, x, reduced, y);
  out[0] = backTo(y, resultType);
}

void kernelSoftmax(const Node& node, Inputs in, Outputs& out, RunContext& context) {
  const Tensor& original = input(node, in, 0);
  if (original.type != ElementType::f32 && original.type != ElementType::f16 && original.type != ElementType::f64)
    fail(node, std::string("element type ") + nameOf(original.type) + " is not supported");
  const Tensor x = asFloatTensor(original);
  const std::int64_t rank = x.rank();
  // Example shape [2, 3, 4] with axis 1: opset 13+ gives outer 2, n 3, inner 4; the legacy form
  // gives outer 2, n 12, inner 1.
  const bool legacy = node.opset < 13;  // before 13: the input is flattened to 2-D at `axis`
  const std::int64_t rawAxis = node.attrInt("axis", legacy ? 1 : -1);
  if (rank == 0) fail(node, "input must have at least one dimension");
  const auto axis = static_cast<std::size_t>(normalizeAxis(node, rawAxis, rank));
  const std::int64_t outer = product(x.shape, 0, axis);
  const std::int64_t n = legacy ? product(x.shape, axis, x.shape.size()) : x.shape[axis];
  const std::int64_t inner = legacy ? 1 : product(x.shape, axis + 1, x.shape.size());
  const bool logarithm = node.op == "LogSoftmax";
  Tensor y = Tensor::allocate(x.type, x.shape);
  // With inner 1, each of the outer rows is n contiguous values, so rows are handed out in chunks
  // to the vector routine.
  if (x.type == ElementType::f32 && inner == 1) {  // rows of contiguous values: vectorised
    const float* px = x.as<float>();
    float* py = y.as<float>();
    // Each chunk holds about kElementsPerChunk / n rows, at least 1. n = 0 is treated as 1 here to
    // avoid dividing by zero.
    forEachChunk(context, outer, std::max<std::int64_t>(1, kElementsPerChunk / std::max<std::int64_t>(n, 1)),
                 [&](std::int64_t r, std::int64_t e) {
                   dsp::softmaxRows(px + r * n, py + r * n, static_cast<std::size_t>(e - r),
                                    static_cast<std::size_t>(n), logarithm);
                 });
    out[0] = backTo(y, original.type);
    return;
  }
  // This path handles strided rows (inner > 1), doubles, and anything converted from float16.
  auto run = [&](auto* px, auto* py) {
    using T = std::remove_pointer_t<decltype(py)>;
    for (std::int64_t o = 0; o < outer; ++o)
      for (std::int64_t i = 0; i < inner; ++i) {
        const std::int64_t base = o * n * inner + i;
        T m = -std::numeric_limits<T>::infinity();
        // Subtracting the row maximum keeps every exp argument at or below 0, so no term exceeds
        // 1.
        for (std::int64_t k = 0; k < n; ++k) m = std::max(m, px[base + k * inner]);
        T sum = 0;
        for (std::int64_t k = 0; k < n; ++k) {
          const T e = std::exp(px[base + k * inner] - m);
          py[base + k * inner] = e;
          sum += e;
        }
        if (logarithm) {
          const T logSum = std::log(sum);
          // The log form is computed as x - m - log(sum) rather than as the log of the divided
          // value.
          for (std::int64_t k = 0; k < n; ++k) py[base + k * inner] = px[base + k * inner] - m - logSum;
        } else {
          for (std::int64_t k = 0; k < n; ++k) py[base + k * inner] /= sum;
        }
      }
  };
  if (x.type == ElementType::f32) run(x.as<float>(), y.as<float>());
  else run(x.as<double>(), y.as<double>());
  out[0] = backTo(y, original.type);
}

// ArgMax and ArgMin.
void kernelArgMax(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& original = input(node, in, 0);
  // float64 is kept; every other type, integers included, is compared as float.
  const Tensor x = original.type == ElementType::f64 ? original : backTo(original, ElementType::f32);
  const std::int64_t rank = x.rank();
  if (rank == 0) fail(node, "input must have at least one dimension");
  const auto axis = static_cast<std::size_t>(normalizeAxis(node, node.attrInt("axis", 0), rank));
  const bool keepDims = node.attrInt("keepdims", 1) != 0;
  const bool last = node.attrInt("select_last_index", 0) != 0;
  const bool smallest = node.op == "ArgMin";
  const std::int64_t n = x.shape[axis];
  // An empty axis would leave no index to return, so it fails.
  if (n == 0) fail(node, "cannot take the argmax of an empty axis");
  const std::int64_t outer = product(x.shape, 0, axis), inner = product(x.shape, axis + 1, x.shape.size());
  std::vector<std::int64_t> shape = x.shape;
  if (keepDims) shape[axis] = 1;
  else shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(axis));
  Tensor y = Tensor::allocate(ElementType::i64, shape);
  auto run = [&](auto* px) {
    for (std::int64_t o = 0; o < outer; ++o)
      for (std::int64_t i = 0; i < inner; ++i) {
        const std::int64_t base = o * n * inner + i;
        std::int64_t best = 0;
        for (std::int64_t k = 1; k < n; ++k) {
          const auto v = px[base + k * inner], b = px[base + best * inner];
          // Ties keep the first index unless select_last_index is set, in which case each equal
          // later value takes over.
          if ((smallest ? v < b : v > b) || (last && v == b)) best = k;
        }
        // o*inner + i is the output position whether the axis was kept as 1 or removed, because
        // both shapes hold the same element order.
        y.as<std::int64_t>()[o * inner + i] = best;
      }
  };
  if (x.type == ElementType::f32) run(x.as<float>());
  else run(x.as<double>());
  out[0] = std::move(y);
}

}  // namespace platform::ml::internal
