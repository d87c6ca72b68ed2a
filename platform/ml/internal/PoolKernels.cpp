// Pooling over any number of spatial dimensions (MaxPool with its optional indices,
// AveragePool, the global forms) and BatchNormalization at inference. Computed in
// float or double (float16 is widened by the executor).

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/ml/internal/Kernels.h"

namespace platform::ml::internal {

namespace {

// An attribute that is present is returned whatever its length; the lengths are checked by the
// caller.
std::vector<std::int64_t> intsOr(const Node& node, const char* key, std::size_t n, std::int64_t fallback) {
  if (const auto* a = node.attrInts(key)) return *a;
  return std::vector<std::int64_t>(n, fallback);
}

// Each vector holds one entry per spatial dimension: input size, kernel, stride, dilation, both
// pads and output size.
struct Window {
  std::vector<std::int64_t> in, kernel, strides, dilations, padBegin, padEnd, out;
};

Window windowOf(const Node& node, const Tensor& x) {
  if (x.rank() < 3) fail(node, "input must be [N, C, spatial...]");
  const std::size_t n = x.shape.size() - 2;
  Window w;
  w.in.assign(x.shape.begin() + 2, x.shape.end());
  const auto* ks = node.attrInts("kernel_shape");
  if (!ks || ks->size() != n) fail(node, "kernel_shape must give one size per spatial dimension");
  w.kernel = *ks;
  w.strides = intsOr(node, "strides", n, 1);
  w.dilations = intsOr(node, "dilations", n, 1);
  const auto pads = intsOr(node, "pads", 2 * n, 0);
  if (w.strides.size() != n || w.dilations.size() != n || pads.size() != 2 * n)
    fail(node, "strides, dilations or pads do not match the spatial rank");
  w.padBegin.assign(pads.begin(), pads.begin() + static_cast<std::ptrdiff_t>(n));
  w.padEnd.assign(pads.begin() + static_cast<std::ptrdiff_t>(n), pads.end());
  const std::string autoPad = node.attrString("auto_pad", "NOTSET");
  const bool ceilMode = node.attrInt("ceil_mode", 0) != 0;
  w.out.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (w.kernel[i] <= 0 || w.strides[i] <= 0 || w.dilations[i] <= 0)
      fail(node, "kernel sizes, strides and dilations must be positive");
    if (w.padBegin[i] < 0 || w.padEnd[i] < 0) fail(node, "pads must not be negative");
    // The dilated kernel span, e.g. kernel 3 with dilation 2 spans 5 inputs.
    const std::int64_t extent = (w.kernel[i] - 1) * w.dilations[i] + 1;
    if (autoPad == "SAME_UPPER" || autoPad == "SAME_LOWER") {
      // SAME gives ceil(in/stride) outputs and the odd leftover pad goes at the end for SAME_UPPER
      // and at the start for SAME_LOWER. Example: in 6, stride 2, kernel 3 gives out 3 and total
      // 1, so SAME_UPPER pads 0 and 1.
      w.out[i] = (w.in[i] + w.strides[i] - 1) / w.strides[i];
      const std::int64_t total = std::max<std::int64_t>(0, (w.out[i] - 1) * w.strides[i] + extent - w.in[i]);
      w.padBegin[i] = autoPad == "SAME_UPPER" ? total / 2 : total - total / 2;
      w.padEnd[i] = total - w.padBegin[i];
    } else if (autoPad == "VALID") {
      w.padBegin[i] = w.padEnd[i] = 0;
      // VALID counts only windows wholly inside the input.
      w.out[i] = w.in[i] >= extent ? (w.in[i] - extent) / w.strides[i] + 1 : 0;
    } else if (autoPad == "NOTSET") {
      const std::int64_t span = w.in[i] + w.padBegin[i] + w.padEnd[i] - extent;
      if (span < 0) fail(node, "the kernel is larger than the padded input");
      // Example: in 6, no pads, kernel 3, stride 2 gives span 3, so 2 outputs, or 3 in ceil mode;
      // the third window starts at 4, which is less than 6 and is kept.
      w.out[i] = (ceilMode ? (span + w.strides[i] - 1) / w.strides[i] : span / w.strides[i]) + 1;
      // A last window that would start past the input and its leading pad is dropped.
      if (ceilMode && (w.out[i] - 1) * w.strides[i] >= w.in[i] + w.padBegin[i]) --w.out[i];
    } else {
      fail(node, "auto_pad '" + autoPad + "'");
    }
  }
  return w;
}

template <typename T>
void pool(const Node& node, const Tensor& x, const Window& w, Tensor& y, Tensor* indices) {
  const std::size_t n = w.in.size();
  const bool isMax = node.op == "MaxPool";
  // With count_include_pad, the average also counts positions lying in the declared padding but
  // not positions beyond it.
  const bool includePad = node.attrInt("count_include_pad", 0) != 0;
  const std::int64_t planes = x.shape[0] * x.shape[1];
  const std::int64_t inSize = product(w.in, 0, n), outSize = product(w.out, 0, n), kSize = product(w.kernel, 0, n);
  const auto inStrides = contiguousStrides(w.in);
  // MaxPool's indices in column-major order (storage_order 1): the first axis varies fastest.
  const bool columnMajor = node.attrInt("storage_order", 0) != 0;
  // Column-major strides for the indices output: for an input of [3,4], position (h,w) is h*4+w in
  // row-major order and h+w*3 here.
  std::vector<std::int64_t> colStrides(n, 1);
  for (std::size_t d = 1; d < n; ++d) colStrides[d] = colStrides[d - 1] * w.in[d - 1];
  const T* px = x.as<T>();
  T* py = y.as<T>();
  std::vector<std::int64_t> o(n), k(n);
  for (std::int64_t p = 0; p < planes; ++p) {
    std::fill(o.begin(), o.end(), 0);
    for (std::int64_t oi = 0; oi < outSize; ++oi) {
      double best = -std::numeric_limits<double>::infinity(), sum = 0;
      std::int64_t bestAt = -1, bestIndex = 0, counted = 0;
      std::fill(k.begin(), k.end(), 0);
      for (std::int64_t ki = 0; ki < kSize; ++ki) {
        bool inside = true, inPad = true;
        std::int64_t at = 0, colAt = 0;
        for (std::size_t d = 0; d < n; ++d) {
          // Input coordinate of kernel tap k for output position o along this dimension; it may
          // fall in the padding or outside it.
          const std::int64_t c = o[d] * w.strides[d] - w.padBegin[d] + k[d] * w.dilations[d];
          if (c < 0 || c >= w.in[d]) inside = false;
          if (c < -w.padBegin[d] || c >= w.in[d] + w.padEnd[d]) inPad = false;
          at += c * inStrides[d];
          colAt += c * colStrides[d];
        }
        if (inside) {
          const double v = static_cast<double>(px[p * inSize + at]);
          // The first inside value is always taken, after which only strictly greater values
          // replace it, so ties keep the earliest tap.
          if (v > best || bestAt < 0) best = v, bestAt = at, bestIndex = columnMajor ? colAt : at;
          sum += v;
          ++counted;
        } else if (inPad && includePad) {
          ++counted;
        }
        for (std::size_t d = n; d > 0; --d) {
          if (++k[d - 1] < w.kernel[d - 1]) break;
          k[d - 1] = 0;
        }
      }
      if (isMax) {
        // A window lying entirely in the padding yields 0 for MaxPool, and its index then points
        // at the plane's first element.
        py[p * outSize + oi] = static_cast<T>(bestAt < 0 ? 0.0 : best);
        // Indices are flattened over the whole input, with the plane offset added to the in-plane
        // position.
        if (indices) indices->as<std::int64_t>()[p * outSize + oi] = p * inSize + bestIndex;
      } else {
        py[p * outSize + oi] = static_cast<T>(counted ? sum / static_cast<double>(counted) : 0.0);
      }
      for (std::size_t d = n; d > 0; --d) {
        if (++o[d - 1] < w.out[d - 1]) break;
        o[d - 1] = 0;
      }
    }
  }
}

}  // namespace

void kernelPool(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& x = input(node, in, 0);
  // Only MaxPool accepts 8-bit integers; every other case must be floating point, and types other
  // than float, u8 and i8 are pooled as double.
  const bool bytes = node.op == "MaxPool" && (x.type == ElementType::u8 || x.type == ElementType::i8);
  if (!bytes) requireFloat(node, x);
  const Window w = windowOf(node, x);
  std::vector<std::int64_t> shape{x.shape[0], x.shape[1]};
  shape.insert(shape.end(), w.out.begin(), w.out.end());
  Tensor y = Tensor::allocate(x.type, shape);
  Tensor indices;
  // Indices are produced only when a second output slot exists.
  const bool wantIndices = out.size() > 1;
  if (wantIndices) indices = Tensor::allocate(ElementType::i64, shape);
  Tensor* ip = wantIndices ? &indices : nullptr;
  switch (x.type) {
    case ElementType::f32: pool<float>(node, x, w, y, ip); break;
    case ElementType::u8: pool<std::uint8_t>(node, x, w, y, ip); break;
    case ElementType::i8: pool<std::int8_t>(node, x, w, y, ip); break;
    default: pool<double>(node, x, w, y, ip); break;
  }
  out[0] = std::move(y);
  if (wantIndices) out[1] = std::move(indices);
}

// Every spatial dimension is reduced to one value per (N, C) plane, giving a shape of [N, C, 1,
// ...], read and written through double whatever the floating type.
void kernelGlobalPool(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& x = input(node, in, 0);
  requireFloat(node, x);
  if (x.rank() < 3) fail(node, "input must be [N, C, spatial...]");
  const std::int64_t planes = x.shape[0] * x.shape[1], size = product(x.shape, 2, x.shape.size());
  // Refusing empty planes keeps the average from dividing by zero and the maximum from being minus
  // infinity.
  if (size == 0) fail(node, "empty spatial dimensions");
  std::vector<std::int64_t> shape(x.shape.size(), 1);
  shape[0] = x.shape[0];
  shape[1] = x.shape[1];
  Tensor y = Tensor::allocate(x.type, shape);
  const bool isMax = node.op == "GlobalMaxPool";
  for (std::int64_t p = 0; p < planes; ++p) {
    double acc = isMax ? -std::numeric_limits<double>::infinity() : 0.0;
    for (std::int64_t i = 0; i < size; ++i) {
      const double v = loadAsDouble(x.data, x.type, p * size + i);
      acc = isMax ? std::max(acc, v) : acc + v;
    }
    storeFromDouble(y.data, y.type, p, isMax ? acc : acc / static_cast<double>(size));
  }
  out[0] = std::move(y);
}

// y = scale * (x - mean) / sqrt(var + epsilon) + B per channel (axis 1).
void kernelBatchNormalization(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& x = input(node, in, 0);
  requireFloat(node, x);
  if (x.rank() < 2) fail(node, "input must be [N, C, ...]");
  const std::int64_t channels = x.shape[1];
  // The order is scale, B, mean, var; each may be any floating type and is read as double.
  const Tensor* params[4] = {&input(node, in, 1), &input(node, in, 2), &input(node, in, 3), &input(node, in, 4)};
  for (const Tensor* t : params)
    if (t->count != channels || !isFloating(t->type)) fail(node, "scale, B, mean and var need one value per channel");
  const double epsilon = node.attrFloat("epsilon", 1e-5f);
  const std::int64_t inner = product(x.shape, 2, x.shape.size());
  Tensor y = Tensor::allocate(x.type, x.shape);
  for (std::int64_t c = 0; c < channels; ++c) {
    const double scale = loadAsDouble(params[0]->data, params[0]->type, c);
    const double bias = loadAsDouble(params[1]->data, params[1]->type, c);
    const double mean = loadAsDouble(params[2]->data, params[2]->type, c);
    const double var = loadAsDouble(params[3]->data, params[3]->type, c);
    // The per-channel affine form is folded once. Example: scale 2, var 3, mean 1 and B 0.5 give a
    // ≈ 1.1547 and b ≈ -0.6547.
    const double a = scale / std::sqrt(var + epsilon), b = bias - mean * a;
    for (std::int64_t nIndex = 0; nIndex < x.shape[0]; ++nIndex) {
      const std::int64_t base = (nIndex * channels + c) * inner;
      if (x.type == ElementType::f32) {
        const float* px = x.as<float>() + base;
        float* py = y.as<float>() + base;
        // The float path applies a and b after rounding them to float; every other type takes the
        // double branch.
        const auto fa = static_cast<float>(a), fb = static_cast<float>(b);
        for (std::int64_t i = 0; i < inner; ++i) py[i] = px[i] * fa + fb;
      } else {
        const double* px = x.as<double>() + base;
        double* py = y.as<double>() + base;
        for (std::int64_t i = 0; i < inner; ++i) py[i] = px[i] * a + b;
      }
    }
  }
  out[0] = std::move(y);
}

}  // namespace platform::ml::internal
