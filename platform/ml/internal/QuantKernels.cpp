// Quantized operators: QuantizeLinear, DequantizeLinear (per tensor or per axis),
// DynamicQuantizeLinear, and the integer products MatMulInteger, QLinearMatMul and
// ConvInteger. Quantized values stay 8-bit in memory; matrix products run as u8 x s8
// integer products on oneDNN (int32 results), with zero points applied afterwards
// through row and column sums.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <oneapi/dnnl/dnnl.hpp>

#include "platform/dsp/TargetClones.h"
#include "platform/ml/internal/Kernels.h"
#include "platform/ml/internal/OneDnn.h"
#include "platform/ml/internal/PreparedProducts.h"

namespace platform::ml::internal {

namespace {

bool isByte(ElementType t) { return t == ElementType::u8 || t == ElementType::i8; }

// Round half to even, then clamp to the type's range.
template <typename T>
T saturateRound(double v) {
  const double r = std::nearbyint(v);
  if (!(r > static_cast<double>(std::numeric_limits<T>::min()))) return std::numeric_limits<T>::min();
  if (r > static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(r);
}

// A scale or zero point given per tensor (one value) or per slice of `axis`; returns
// the index stride along the data so element i uses value (i / inner) % size.
struct PerAxis {
  std::int64_t inner = 1, size = 1;
  std::int64_t at(std::int64_t i) const { return size == 1 ? 0 : (i / inner) % size; }
};

PerAxis perAxis(const Node& node, const Tensor& x, const Tensor& param, const char* what) {
  PerAxis p;
  if (param.count == 1) return p;
  if (param.rank() != 1) fail(node, std::string(what) + " must be a scalar or 1-D");
  const std::int64_t axis = normalizeAxis(node, node.attrInt("axis", 1), x.rank());
  const auto a = static_cast<std::size_t>(axis);
  if (param.count != x.shape[a]) fail(node, std::string(what) + " needs one value per slice of the axis");
  p.size = param.count;
  p.inner = product(x.shape, a + 1, x.shape.size());
  return p;
}

// C[m, n] = sum_k (A[m, k] - za[m]) * (B[k, n] - zb[n]) for 8-bit A and B, exactly, as
// one u8 x s8 oneDNN product plus corrections by row and column sums.
void integerProduct(const Node& node, std::int64_t m, std::int64_t n, std::int64_t k, const void* a, ElementType aType,
                    const std::int32_t* za, bool zaPerRow, const void* b, ElementType bType, const std::int32_t* zb,
                    bool zbPerColumn, std::int32_t* c) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    std::fill(c, c + m * n, 0);
    return;
  }
  // oneDNN takes u8 sources and s8 weights: shift the other signedness by 128.
  std::vector<std::uint8_t> aShifted;
  const auto* au = static_cast<const std::uint8_t*>(a);
  const std::int32_t aShift = aType == ElementType::i8 ? 128 : 0;
  if (aShift) {
    aShifted.resize(static_cast<std::size_t>(m * k));
    for (std::size_t i = 0; i < aShifted.size(); ++i) aShifted[i] = static_cast<std::uint8_t>(au[i] ^ 0x80);
    au = aShifted.data();
  }
  std::vector<std::int8_t> bShifted;
  const auto* bs = static_cast<const std::int8_t*>(b);
  const std::int32_t bShift = bType == ElementType::u8 ? -128 : 0;
  if (bShift) {
    bShifted.resize(static_cast<std::size_t>(k * n));
    const auto* bu = static_cast<const std::uint8_t*>(b);
    for (std::size_t i = 0; i < bShifted.size(); ++i) bShifted[i] = static_cast<std::int8_t>(bu[i] ^ 0x80);
    bs = bShifted.data();
  }
  try {
    using dnnl::memory;
    const memory::desc aDesc({m, k}, memory::data_type::u8, memory::format_tag::ab);
    const memory::desc bDesc({k, n}, memory::data_type::s8, memory::format_tag::ab);
    const memory::desc cDesc({m, n}, memory::data_type::s32, memory::format_tag::ab);
    // The runtime owns parallelism: this product runs on the calling thread alone.
    // oneDNN keeps made primitives in a cache shared by threads: the scratchpad is per call.
    const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(aDesc, bDesc, cDesc), onednn::attributes(),
                                          onednn::engine());
    const dnnl::matmul product(pd);
    const std::size_t scratchpad = pd.scratchpad_desc().get_size();
    auto multiply = [&](const std::uint8_t* left, std::int32_t* out) {
      onednn::execute(product, scratchpad,
                      {{DNNL_ARG_SRC, onednn::wrap(aDesc, left)},
                       {DNNL_ARG_WEIGHTS, onednn::wrap(bDesc, bs)},
                       {DNNL_ARG_DST, onednn::wrap(cDesc, out)}});
    };
    if (onednn::hasVnni()) {
      multiply(au, c);
    } else {
      // Without VNNI the kernels add u8 x s8 pairs in 16 bits, which saturate. With A
      // split into nibbles (A = 16 Ahigh + Alow) no pair exceeds 2 * 15 * 128.
      std::vector<std::uint8_t> high(static_cast<std::size_t>(m * k)), low(high.size());
      for (std::size_t i = 0; i < high.size(); ++i) {
        high[i] = static_cast<std::uint8_t>(au[i] >> 4);
        low[i] = static_cast<std::uint8_t>(au[i] & 15);
      }
      std::vector<std::int32_t> lowProduct(static_cast<std::size_t>(m * n));
      multiply(high.data(), c);
      multiply(low.data(), lowProduct.data());
      for (std::size_t i = 0; i < lowProduct.size(); ++i)
        c[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(c[i]) * 16u +
                                         static_cast<std::uint32_t>(lowProduct[i]));
    }
  } catch (const dnnl::error& e) {
    fail(node, std::string("integer product failed: ") + e.what());
  }
  // With A' = A + sa, B' = B + sb (the shifted operands oneDNN saw):
  // sum (A - za)(B - zb) = sum (A' - za')(B' - zb') where za' = za + sa, zb' = zb + sb.
  std::vector<std::int64_t> rowSum(static_cast<std::size_t>(m), 0), colSum(static_cast<std::size_t>(n), 0);
  for (std::int64_t i = 0; i < m; ++i)
    for (std::int64_t p = 0; p < k; ++p) rowSum[static_cast<std::size_t>(i)] += au[i * k + p];
  for (std::int64_t p = 0; p < k; ++p)
    for (std::int64_t j = 0; j < n; ++j) colSum[static_cast<std::size_t>(j)] += bs[p * n + j];
  for (std::int64_t i = 0; i < m; ++i) {
    const std::int64_t zai = (zaPerRow ? za[i] : za[0]) + aShift;
    for (std::int64_t j = 0; j < n; ++j) {
      const std::int64_t zbj = (zbPerColumn ? zb[j] : zb[0]) + bShift;
      const std::int64_t v = static_cast<std::int64_t>(c[i * n + j]) - zai * colSum[static_cast<std::size_t>(j)] -
                             zbj * rowSum[static_cast<std::size_t>(i)] + k * zai * zbj;
      c[i * n + j] = static_cast<std::int32_t>(v);  // wraps like the int32 accumulator it stands for
    }
  }
}

}  // namespace

std::vector<std::int32_t> zeroPoints(const Node& node, Inputs in, std::size_t index, ElementType dataType) {
  if (!hasInput(in, index)) return {0};
  const Tensor& z = *in[index];
  if (z.type != dataType) fail(node, "a zero point must have its data's element type");
  if (z.count == 0) fail(node, "an empty zero point");
  std::vector<std::int32_t> values(static_cast<std::size_t>(z.count));
  for (std::int64_t i = 0; i < z.count; ++i)
    values[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(z.intAt(i));
  return values;
}

namespace {

// Batched 8-bit products with MatMul's broadcasting; za per row (M values) or one, zb
// per column (N values) or one. Calls `finish(c, m, n)` per batch's int32 block.
Tensor batchedIntegerMatMul(const Node& node, const Tensor& a, const Tensor& b, const std::vector<std::int32_t>& za,
                            const std::vector<std::int32_t>& zb) {
  if (!isByte(a.type) || !isByte(b.type)) fail(node, "operands must be int8 or uint8");
  if (a.rank() == 0 || b.rank() == 0) fail(node, "operands must have at least one dimension");
  std::vector<std::int64_t> as = a.shape, bs = b.shape;
  if (as.size() == 1) as.insert(as.begin(), 1);
  if (bs.size() == 1) bs.push_back(1);
  const std::int64_t m = as[as.size() - 2], k = as.back(), kb = bs[bs.size() - 2], n = bs.back();
  if (k != kb) fail(node, "inner dimensions differ: " + shapeString(a.shape) + " x " + shapeString(b.shape));
  if (za.size() != 1 && static_cast<std::int64_t>(za.size()) != m) fail(node, "a_zero_point needs 1 or M values");
  if (zb.size() != 1 && static_cast<std::int64_t>(zb.size()) != n) fail(node, "b_zero_point needs 1 or N values");
  const std::span<const std::int64_t> aBatch(as.data(), as.size() - 2), bBatch(bs.data(), bs.size() - 2);
  const std::vector<std::int64_t> batch = broadcastShapes(node, aBatch, bBatch);
  std::vector<std::int64_t> outShape = batch;
  if (a.rank() > 1) outShape.push_back(m);
  if (b.rank() > 1) outShape.push_back(n);
  Tensor c = Tensor::allocate(ElementType::i32, outShape);
  const auto aStrides = broadcastStrides(aBatch, batch), bStrides = broadcastStrides(bBatch, batch);
  const std::int64_t batches = product(batch, 0, batch.size());
  std::vector<std::int64_t> index(batch.size(), 0);
  for (std::int64_t t = 0; t < batches; ++t) {
    std::int64_t ia = 0, ib = 0;
    for (std::size_t d = 0; d < batch.size(); ++d) {
      ia += index[d] * aStrides[d];
      ib += index[d] * bStrides[d];
    }
    integerProduct(node, m, n, k, static_cast<const std::uint8_t*>(a.data) + ia * m * k, a.type, za.data(),
                   za.size() > 1, static_cast<const std::uint8_t*>(b.data) + ib * k * n, b.type, zb.data(),
                   zb.size() > 1, c.as<std::int32_t>() + t * m * n);
    for (std::size_t d = batch.size(); d > 0; --d) {
      if (++index[d - 1] < batch[d - 1]) break;
      index[d - 1] = 0;
    }
  }
  return c;
}

}  // namespace

void kernelQuantizeLinear(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& x = input(node, in, 0);
  const Tensor& scale = input(node, in, 1);
  if (!isFloating(x.type) && x.type != ElementType::i32) fail(node, "x must be float or int32");
  const ElementType type = hasInput(in, 2) ? in[2]->type : ElementType::u8;
  if (!isByte(type)) fail(node, "the zero point must be int8 or uint8");
  const PerAxis sAxis = perAxis(node, x, scale, "y_scale");
  const PerAxis zAxis = hasInput(in, 2) ? perAxis(node, x, *in[2], "y_zero_point") : PerAxis{};
  Tensor y = Tensor::allocate(type, x.shape);
  for (std::int64_t i = 0; i < x.count; ++i) {
    const double s = loadAsDouble(scale.data, scale.type, sAxis.at(i));
    const double z = hasInput(in, 2) ? loadAsDouble(in[2]->data, type, zAxis.at(i)) : 0.0;
    // Divided in float for float input, as the reference does: x / scale may sit on a
    // rounding tie in float that double would move off.
    const double q =
        x.type == ElementType::f64
            ? loadAsDouble(x.data, x.type, i) / s
            : static_cast<double>(static_cast<float>(loadAsDouble(x.data, x.type, i)) / static_cast<float>(s));
    const double v = std::nearbyint(q) + z;
    if (type == ElementType::u8) y.as<std::uint8_t>()[i] = saturateRound<std::uint8_t>(v);
    else y.as<std::int8_t>()[i] = saturateRound<std::int8_t>(v);
  }
  out[0] = std::move(y);
}

void kernelDequantizeLinear(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& x = input(node, in, 0);
  const Tensor& scale = input(node, in, 1);
  if (!isByte(x.type) && x.type != ElementType::i32) fail(node, "x must be int8, uint8 or int32");
  if (hasInput(in, 2) && in[2]->type != x.type) fail(node, "the zero point must have x's element type");
  const PerAxis sAxis = perAxis(node, x, scale, "x_scale");
  const PerAxis zAxis = hasInput(in, 2) ? perAxis(node, x, *in[2], "x_zero_point") : PerAxis{};
  Tensor y = Tensor::allocate(scale.type == ElementType::f16 ? ElementType::f16 : ElementType::f32, x.shape);
  for (std::int64_t i = 0; i < x.count; ++i) {
    const double z = hasInput(in, 2) ? loadAsDouble(in[2]->data, in[2]->type, zAxis.at(i)) : 0.0;
    const double s = loadAsDouble(scale.data, scale.type, sAxis.at(i));
    storeFromDouble(y.data, y.type, i, (loadAsDouble(x.data, x.type, i) - z) * s);
  }
  out[0] = std::move(y);
}

namespace {

// x's range widened to include 0, and whether x holds NaN; both passes below are
// exact in any vector width, so every CPU gives the same bytes.
VOXL_CLONES_V4_V3 int rangeOf(const float* x, std::int64_t count, float& lo, float& hi) {
  float l = 0, h = 0;
  int nan = 0;
#pragma omp simd reduction(min : l) reduction(max : h) reduction(+ : nan)
  for (std::int64_t i = 0; i < count; ++i) {
    nan += x[i] != x[i];
    l = x[i] < l ? x[i] : l;
    h = x[i] > h ? x[i] : h;
  }
  lo = l;
  hi = h;
  return nan;
}

}  // namespace

DynamicQuantization dynamicQuantization(const Node& node, const float* x, std::int64_t count) {
  float lo = 0, hi = 0;
  if (rangeOf(x, count, lo, hi) != 0) fail(node, "x holds NaN");
  DynamicQuantization q;
  q.scale = (hi - lo) / 255.0f;
  q.zeroPoint = q.scale == 0 ? 0 : saturateRound<std::uint8_t>(-lo / q.scale);
  return q;
}

VOXL_CLONES_V4_V3 void quantizeDynamic(const float* x, std::int64_t count, DynamicQuantization q, std::uint8_t* y) {
  if (q.scale == 0) {
    std::fill(y, y + count, q.zeroPoint);
    return;
  }
  // |x / scale| <= 255 (x lies in the range the scale spans), where adding and taking
  // away 1.5 * 2^23 rounds to the nearest integer, ties to even, as nearbyint does.
  constexpr float kRound = 12582912.0f;
  const float scale = q.scale, zero = q.zeroPoint;
#pragma omp simd
  for (std::int64_t i = 0; i < count; ++i) {
    const float r = (x[i] / scale + kRound) - kRound;
    float v = r + zero;
    v = v > 0.0f ? v : 0.0f;  // NaN (an infinite x) saturates to 0 too
    v = v < 255.0f ? v : 255.0f;
    y[i] = static_cast<std::uint8_t>(v);
  }
}

// y = saturate(round(x / scale) + zero point), with scale and zero point taken from x's
// range widened to include 0.
void kernelDynamicQuantizeLinear(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& x = input(node, in, 0);
  if (x.type != ElementType::f32) fail(node, "x must be float");
  const DynamicQuantization q = dynamicQuantization(node, x.as<float>(), x.count);
  Tensor y = Tensor::allocate(ElementType::u8, x.shape);
  quantizeDynamic(x.as<float>(), x.count, q, y.as<std::uint8_t>());
  Tensor s = Tensor::allocate(ElementType::f32, {});
  s.as<float>()[0] = q.scale;
  Tensor z = Tensor::allocate(ElementType::u8, {});
  z.as<std::uint8_t>()[0] = q.zeroPoint;
  out[0] = std::move(y);
  if (out.size() > 1) out[1] = std::move(s);
  if (out.size() > 2) out[2] = std::move(z);
}

void kernelMatMulInteger(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& a = input(node, in, 0);
  const Tensor& b = input(node, in, 1);
  out[0] = batchedIntegerMatMul(node, a, b, zeroPoints(node, in, 2, a.type), zeroPoints(node, in, 3, b.type));
}

// Y = quantize(dequantize(A) x dequantize(B)): the int32 product rescaled by
// a_scale * b_scale / y_scale (b_scale per column or one).
Tensor requantizeQLinear(const Node& node, Inputs in, const Tensor& acc) {
  const Tensor& aScale = input(node, in, 1);
  const Tensor& bScale = input(node, in, 4);
  const Tensor& yScale = input(node, in, 6);
  const Tensor& yZero = input(node, in, 7);
  if (!isByte(yZero.type) || yZero.count != 1 || yScale.count != 1 || aScale.count != 1)
    fail(node, "a_scale, y_scale and y_zero_point must be single values");
  const std::int64_t n = acc.rank() > 0 ? acc.shape.back() : 1;
  if (bScale.count != 1 && bScale.count != n) fail(node, "b_scale needs 1 or N values");
  const double as = loadAsDouble(aScale.data, aScale.type, 0), ys = loadAsDouble(yScale.data, yScale.type, 0);
  const double yz = loadAsDouble(yZero.data, yZero.type, 0);
  Tensor y = Tensor::allocate(yZero.type, acc.shape);
  for (std::int64_t i = 0; i < acc.count; ++i) {
    const double bs = loadAsDouble(bScale.data, bScale.type, bScale.count == 1 ? 0 : i % n);
    const double v = std::nearbyint(static_cast<double>(acc.as<std::int32_t>()[i]) * as * bs / ys) + yz;
    if (y.type == ElementType::u8) y.as<std::uint8_t>()[i] = saturateRound<std::uint8_t>(v);
    else y.as<std::int8_t>()[i] = saturateRound<std::int8_t>(v);
  }
  return y;
}

// Y = quantize(dequantize(A) x dequantize(B)): the int32 product rescaled by
// a_scale * b_scale / y_scale (b_scale per column or one).
void kernelQLinearMatMul(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& a = input(node, in, 0);
  const Tensor& b = input(node, in, 3);
  const Tensor acc = batchedIntegerMatMul(node, a, b, zeroPoints(node, in, 2, a.type), zeroPoints(node, in, 5, b.type));
  out[0] = requantizeQLinear(node, in, acc);
}

void kernelMatMulDequantized(const Node& node, Inputs in, Outputs& out, RunContext& context) {
  const Tensor& a = input(node, in, 0);
  const Tensor& w = input(node, in, 1);
  const Tensor& scale = input(node, in, 2);
  const Tensor* zero = hasInput(in, 3) ? in[3] : nullptr;
  if (a.type != ElementType::f32) fail(node, "the left operand must be float");
  if (a.rank() == 0) fail(node, "operands must have at least one dimension");
  const std::int64_t k = w.shape[0], n = w.shape[1];
  if (a.shape.back() != k)
    fail(node, "inner dimensions differ: " + shapeString(a.shape) + " x " + shapeString(w.shape));
  const std::int64_t axis = node.attrInt("axis", 1) < 0 ? node.attrInt("axis", 1) + 2 : node.attrInt("axis", 1);
  const std::int64_t perAxis = scale.count == 1 ? 1 : axis == 0 ? k : n;
  if (scale.count != 1 && (scale.count != perAxis || (axis != 0 && axis != 1)))
    fail(node, "the weights' scale must be one value or one per row or column");
  if (zero && zero->count != scale.count) fail(node, "the zero point must match the scale");
  if (k > INT32_MAX || n > INT32_MAX) fail(node, "dimension too large");
  const std::int64_t rows = a.count / std::max<std::int64_t>(k, 1);
  if (rows > INT32_MAX) fail(node, "dimension too large");
  std::vector<std::int64_t> shape(a.shape.begin(), a.shape.end() - 1);
  shape.push_back(n);
  Tensor y = Tensor::allocate(ElementType::f32, shape);
  if (k == 0) {
    std::fill(y.as<float>(), y.as<float>() + y.count, 0.0f);
    out[0] = std::move(y);
    return;
  }
  // Columns dequantized a block at a time into a small float panel, each block one product.
  constexpr std::int64_t kBlock = 256;
  std::vector<float> panel(static_cast<std::size_t>(k * std::min(kBlock, n)));
  std::vector<float> scales(static_cast<std::size_t>(scale.count)), zeros(static_cast<std::size_t>(scale.count), 0.0f);
  for (std::int64_t i = 0; i < scale.count; ++i) {
    scales[static_cast<std::size_t>(i)] = static_cast<float>(loadAsDouble(scale.data, scale.type, i));
    if (zero) zeros[static_cast<std::size_t>(i)] = static_cast<float>(loadAsDouble(zero->data, zero->type, i));
  }
  for (std::int64_t j0 = 0; j0 < n; j0 += kBlock) {
    const std::int64_t nb = std::min(kBlock, n - j0);
    for (std::int64_t p = 0; p < k; ++p)
      for (std::int64_t j = 0; j < nb; ++j) {
        const std::size_t q = perAxis == 1 ? 0 : static_cast<std::size_t>(axis == 0 ? p : j0 + j);
        const float v = w.type == ElementType::i8 ? static_cast<float>(w.as<std::int8_t>()[p * n + j0 + j])
                                                  : static_cast<float>(w.as<std::uint8_t>()[p * n + j0 + j]);
        panel[static_cast<std::size_t>(p * nb + j)] = (v - zeros[q]) * scales[q];
      }
    if (rows > 0)
      sgemm(context, false, false, static_cast<int>(rows), static_cast<int>(nb), static_cast<int>(k), 1.0f,
            a.as<float>(), static_cast<int>(k), panel.data(), static_cast<int>(nb), 0.0f, y.as<float>() + j0,
            static_cast<int>(n));
  }
  out[0] = std::move(y);
}

// ConvInteger over 1 or 2 spatial dimensions: im2col, then 8-bit products on oneDNN.
void kernelConvInteger(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& x = input(node, in, 0);
  const Tensor& w = input(node, in, 1);
  if (!isByte(x.type) || !isByte(w.type)) fail(node, "x and w must be int8 or uint8");
  if (x.rank() < 3 || x.rank() > 4 || w.rank() != x.rank()) fail(node, "1-D or 2-D convolutions only");
  const auto zx = zeroPoints(node, in, 2, x.type), zw = zeroPoints(node, in, 3, w.type);
  if (zx.size() != 1) fail(node, "x_zero_point must be one value");
  const std::int64_t group = node.attrInt("group", 1);
  const bool twoD = x.rank() == 4;
  const std::int64_t batch = x.shape[0], cin = x.shape[1], inH = twoD ? x.shape[2] : 1, inW = x.shape.back();
  const std::int64_t cout = w.shape[0], kH = twoD ? w.shape[2] : 1, kW = w.shape.back();
  if (group <= 0 || cin % group != 0 || cout % group != 0 || w.shape[1] != cin / group)
    fail(node, "weights do not fit the input");
  if (zw.size() != 1 && static_cast<std::int64_t>(zw.size()) != cout) fail(node, "w_zero_point needs 1 or M values");
  const std::size_t spatial = twoD ? 2 : 1;
  auto ints = [&](const char* key, std::size_t count, std::int64_t fallback) {
    const auto* v = node.attrInts(key);
    std::vector<std::int64_t> r = v ? *v : std::vector<std::int64_t>(count, fallback);
    if (r.size() != count) fail(node, std::string(key) + " does not match the spatial rank");
    return r;
  };
  const auto strides = ints("strides", spatial, 1), dilations = ints("dilations", spatial, 1);
  auto pads = ints("pads", 2 * spatial, 0);
  const std::string autoPad = node.attrString("auto_pad", "NOTSET");
  const std::int64_t inDims[2] = {inH, inW}, kernel[2] = {kH, kW};
  std::int64_t outDims[2] = {1, 1}, padBegin[2] = {0, 0};
  for (std::size_t i = 0; i < spatial; ++i) {
    const std::size_t d = twoD ? i : 1;
    if (strides[i] <= 0 || dilations[i] <= 0 || pads[i] < 0 || pads[i + spatial] < 0) fail(node, "invalid geometry");
    const std::int64_t extent = (kernel[d] - 1) * dilations[i] + 1;
    if (autoPad == "SAME_UPPER" || autoPad == "SAME_LOWER") {
      outDims[d] = (inDims[d] + strides[i] - 1) / strides[i];
      const std::int64_t total = std::max<std::int64_t>(0, (outDims[d] - 1) * strides[i] + extent - inDims[d]);
      padBegin[d] = autoPad == "SAME_UPPER" ? total / 2 : total - total / 2;
    } else {
      if (autoPad == "VALID") pads[i] = pads[i + spatial] = 0;
      padBegin[d] = pads[i];
      outDims[d] = (inDims[d] + pads[i] + pads[i + spatial] - extent) / strides[i] + 1;
    }
    if (outDims[d] <= 0) fail(node, "the kernel is larger than the padded input");
  }
  const std::int64_t sH = twoD ? strides[0] : 1, sW = strides.back(), dH = twoD ? dilations[0] : 1,
                     dW = dilations.back();
  std::vector<std::int64_t> shape{batch, cout};
  if (twoD) shape.push_back(outDims[0]);
  shape.push_back(outDims[1]);
  Tensor y = Tensor::allocate(ElementType::i32, shape);
  // Per image and group: the input's patches as columns (padding holds the zero point,
  // so it contributes nothing), then W_g [mg, cg*kH*kW] times the columns as one 8-bit
  // product, the weights' zero points per output channel.
  const std::int64_t cg = cin / group, mg = cout / group, patch = cg * kH * kW;
  const std::int64_t grid = outDims[0] * outDims[1];
  const std::size_t z = sizeOf(x.type);
  std::vector<std::uint8_t> col(static_cast<std::size_t>(patch * grid));
  const auto pad = static_cast<std::uint8_t>(zx[0]);  // the zero point's bit pattern in x's type
  std::vector<std::int32_t> zwGroup(static_cast<std::size_t>(mg));
  for (std::int64_t nb = 0; nb < batch; ++nb)
    for (std::int64_t g = 0; g < group; ++g) {
      for (std::int64_t ic = 0; ic < cg; ++ic)
        for (std::int64_t ky = 0; ky < kH; ++ky)
          for (std::int64_t kx = 0; kx < kW; ++kx) {
            std::uint8_t* row = col.data() + ((ic * kH + ky) * kW + kx) * grid;
            const auto* plane = static_cast<const std::uint8_t*>(x.data) +
                                (nb * cin + g * cg + ic) * inH * inW * static_cast<std::int64_t>(z);
            for (std::int64_t oy = 0; oy < outDims[0]; ++oy) {
              const std::int64_t iy = oy * sH - padBegin[0] + ky * dH;
              for (std::int64_t ox = 0; ox < outDims[1]; ++ox) {
                const std::int64_t ix = ox * sW - padBegin[1] + kx * dW;
                row[oy * outDims[1] + ox] = iy < 0 || iy >= inH || ix < 0 || ix >= inW ? pad : plane[iy * inW + ix];
              }
            }
          }
      for (std::int64_t m = 0; m < mg; ++m)
        zwGroup[static_cast<std::size_t>(m)] = zw.size() == 1 ? zw[0] : zw[static_cast<std::size_t>(g * mg + m)];
      integerProduct(node, mg, grid, patch, static_cast<const std::uint8_t*>(w.data) + g * mg * patch, w.type,
                     zwGroup.data(), true, col.data(), x.type, zx.data(), false,
                     y.as<std::int32_t>() + (nb * cout + g * mg) * grid);
    }
  out[0] = std::move(y);
}

}  // namespace platform::ml::internal
