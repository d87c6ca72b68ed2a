// Products that read a transposed operand, or write a transposed result, in place.
//
// Attention splits heads with Transpose: [1, T, h, d] -> [1, h, T, d] (or [1, h, d, T]
// for keys) before a batched MatMul, and [1, h, T, d] -> [1, T, h, d] after it. A
// Transpose feeding a MatMul (read by nothing else, no graph output), and a Transpose
// reading a MatMul's result (likewise), become part of one "MatMulTransposed" node
// ("permA", "permB", "permY": the Transposes' perms), whose kernel hands BLAS each
// product's matrices through their strides instead of copying the operands. A matrix
// whose rows and columns are both strided (or a non-float product) is copied first,
// as the graph as written does. A Mul of such a product by a constant float scalar
// (attention's 1 / sqrt(d)), the product read by nothing else, becomes the node's
// "alpha": BLAS scales each result as it stores it instead of a pass over the scores.

#include <algorithm>
#include <climits>
#include <numeric>
#include <optional>

#include "platform/dsp/VectorMath.h"
#include "platform/ml/internal/GraphRewrite.h"
#include "platform/ml/internal/Kernels.h"
#include "platform/ml/internal/WorkerPool.h"

#include <cblas.h>

namespace platform::ml::internal {

namespace {

// As the untouched MatMul splits batched products over the pool (see MatMulKernels.cpp).
constexpr double kMinBlockFlops = 8e6;

std::vector<std::int64_t> checkedPerm(const Node& node, const std::vector<std::int64_t>& perm, std::size_t rank) {
  if (perm.empty()) {
    std::vector<std::int64_t> reversed(rank);
    std::iota(reversed.rbegin(), reversed.rend(), 0);
    return reversed;
  }
  if (perm.size() != rank)
    fail(node, "perm has " + std::to_string(perm.size()) + " entries for rank " + std::to_string(rank));
  std::vector<bool> seen(rank, false);
  for (auto p : perm) {
    if (p < 0 || p >= static_cast<std::int64_t>(rank) || seen[static_cast<std::size_t>(p)])
      fail(node, "perm " + shapeString(perm) + " is not a permutation");
    seen[static_cast<std::size_t>(p)] = true;
  }
  return perm;
}

// A tensor seen through a permutation of its axes: the permuted shape and, per axis,
// the distance between neighbours in the tensor's own memory.
struct View {
  std::vector<std::int64_t> shape, strides;
};

View viewOf(const Node& node, const Tensor& t, const Attribute* perm) {
  View v{t.shape, contiguousStrides(t.shape)};
  if (!perm) return v;
  const auto p = checkedPerm(node, perm->ints, t.shape.size());
  const auto strides = v.strides;
  for (std::size_t i = 0; i < p.size(); ++i) {
    v.shape[i] = t.shape[static_cast<std::size_t>(p[i])];
    v.strides[i] = strides[static_cast<std::size_t>(p[i])];
  }
  return v;
}

Tensor materialise(const Tensor& t, const View& v) {
  Tensor c = Tensor::allocate(t.type, v.shape);
  copyStrided(t.data, t.type, v.strides, c.data, c.type, contiguousStrides(v.shape), v.shape);
  return c;
}

// How BLAS reads a [rows, cols] matrix with these strides: row-major (transposed or
// not) with a leading dimension, or not at all.
struct Layout {
  bool trans = false;
  int ld = 1;
};

std::optional<Layout> layoutOf(std::int64_t rows, std::int64_t cols, std::int64_t rowStride, std::int64_t colStride) {
  if (rows == 1) rowStride = std::max<std::int64_t>(cols, 1);
  if (cols == 1) colStride = std::max<std::int64_t>(rows, 1);
  if (colStride == 1 && rowStride >= std::max<std::int64_t>(cols, 1) && rowStride <= INT_MAX)
    return Layout{false, static_cast<int>(rowStride)};
  if (rowStride == 1 && colStride >= std::max<std::int64_t>(rows, 1) && colStride <= INT_MAX)
    return Layout{true, static_cast<int>(colStride)};
  return std::nullopt;
}

int blasInt(const Node& node, std::int64_t v) {
  if (v > INT_MAX) fail(node, "matrix dimension " + std::to_string(v) + " is too large");
  return static_cast<int>(v);
}

// A transposed copy of `t` (for results whose layout BLAS cannot write).
Tensor transposed(const Node& node, const Tensor& t, const Attribute& perm) {
  return materialise(t, viewOf(node, t, &perm));
}

void multiplyFloat(const Node& node, const Tensor& a, View av, const Tensor& b, View bv, Outputs& out,
                   RunContext& context) {
  const Attribute* permY = node.attr("permY");
  const float alpha = node.attrFloat("alpha", 1.0f);
  // 1-D operands: a becomes [1, k], b becomes [k, 1]; the added dims are dropped after.
  const bool aVector = av.shape.size() == 1, bVector = bv.shape.size() == 1;
  if (aVector) {
    av.shape.insert(av.shape.begin(), 1);
    av.strides.insert(av.strides.begin(), 0);
  }
  if (bVector) {
    bv.shape.push_back(1);
    bv.strides.push_back(0);
  }
  const std::size_t ar = av.shape.size(), br = bv.shape.size();
  const std::int64_t m = av.shape[ar - 2], k = av.shape[ar - 1], n = bv.shape[br - 1];
  if (k != bv.shape[br - 2])
    fail(node, "inner dimensions differ: " + shapeString(av.shape) + " x " + shapeString(bv.shape));
  const std::span<const std::int64_t> aBatch(av.shape.data(), ar - 2), bBatch(bv.shape.data(), br - 2);
  const std::vector<std::int64_t> batch = broadcastShapes(node, aBatch, bBatch);
  std::vector<std::int64_t> cShape = batch;
  if (!aVector) cShape.push_back(m);
  if (!bVector) cShape.push_back(n);

  // The result is written through strides into y (permuted by permY) when its rows can be.
  const std::size_t cr = cShape.size();
  std::vector<std::int64_t> cStrides = contiguousStrides(cShape);
  Tensor y;
  bool direct = true;
  if (permY) {
    const auto p = checkedPerm(node, permY->ints, cr);
    std::vector<std::int64_t> yShape(cr);
    for (std::size_t i = 0; i < cr; ++i) yShape[i] = cShape[static_cast<std::size_t>(p[i])];
    const auto yStrides = contiguousStrides(yShape);
    for (std::size_t i = 0; i < cr; ++i) cStrides[static_cast<std::size_t>(p[i])] = yStrides[i];
    const std::int64_t rowStride = aVector ? n : cStrides[cr - 1 - (bVector ? 0 : 1)];
    const std::int64_t colStride = bVector ? 1 : cStrides[cr - 1];
    direct = (n == 1 || colStride == 1) && (m == 1 || rowStride >= n);
    if (direct) y = Tensor::allocate(ElementType::f32, yShape);
  }
  if (!y.defined()) {
    cStrides = contiguousStrides(cShape);
    y = Tensor::allocate(ElementType::f32, cShape);
  }
  // Strides of the result's batch axes, rows and columns (with the vector axes put back).
  std::vector<std::int64_t> cBatchStrides(cStrides.begin(),
                                          cStrides.begin() + static_cast<std::ptrdiff_t>(batch.size()));
  const std::int64_t ldc = aVector ? n : cStrides[batch.size()];
  const std::int64_t incC = bVector ? 1 : cStrides[cr - 1];

  // Operands BLAS cannot read in place are copied (contiguous) first.
  Tensor aCopy, bCopy;
  auto aLayout = layoutOf(m, k, av.strides[ar - 2], av.strides[ar - 1]);
  const float* aData = a.as<float>();
  if (!aLayout && m > 1) {
    aCopy = materialise(a, av);
    av.strides = contiguousStrides(av.shape);
    aData = aCopy.as<float>();
    aLayout = layoutOf(m, k, av.strides[ar - 2], av.strides[ar - 1]);
  }
  auto bLayout = layoutOf(k, n, bv.strides[br - 2], bv.strides[br - 1]);
  const float* bData = b.as<float>();
  if (!bLayout) {
    bCopy = materialise(b, bv);
    bv.strides = contiguousStrides(bv.shape);
    bData = bCopy.as<float>();
    bLayout = layoutOf(k, n, bv.strides[br - 2], bv.strides[br - 1]);
  }
  // Batch offsets: a batch axis of size 1 in an operand is broadcast (stride 0).
  auto batchStrides = [&](const View& v, std::size_t rank) {
    std::vector<std::int64_t> s(batch.size(), 0);
    const std::size_t lead = batch.size() - (rank - 2);
    for (std::size_t i = 0; i + 2 < rank; ++i)
      if (v.shape[i] != 1) s[lead + i] = v.strides[i];
    return s;
  };
  const auto aStrides = batchStrides(av, ar), bStrides = batchStrides(bv, br);
  const std::int64_t batches = product(batch, 0, batch.size());
  float* c = y.as<float>();
  if (m == 0 || n == 0 || batches == 0) {
    out[0] = permY && !direct ? transposed(node, y, *permY) : std::move(y);
    return;
  }
  const int M = blasInt(node, m), N = blasInt(node, n), K = blasInt(node, k);
  const int incA = k == 1 ? 1 : blasInt(node, av.strides[ar - 1]);

  auto multiply = [&](std::int64_t t, RunContext& ctx) {
    std::int64_t ia = 0, ib = 0, ic = 0;
    for (std::size_t d = batch.size(), rest = static_cast<std::size_t>(t); d > 0; --d) {
      const auto i = static_cast<std::int64_t>(rest % static_cast<std::size_t>(batch[d - 1]));
      rest /= static_cast<std::size_t>(batch[d - 1]);
      ia += i * aStrides[d - 1];
      ib += i * bStrides[d - 1];
      ic += i * cBatchStrides[d - 1];
    }
    const float* ap = aData + ia;
    const float* bp = bData + ib;
    float* cp = c + ic;
    if (k == 0) {
      for (std::int64_t i = 0; i < m; ++i)
        for (std::int64_t j = 0; j < n; ++j) cp[i * ldc + j * incC] = 0.0f;
      return;
    }
    if (m == 1) {
      // y[n] = op(B)^T x, x read with its own stride.
      if (!bLayout->trans && incA == 1 && incC == 1) {
        dsp::rowTimesMatrix(ap, bp, static_cast<std::size_t>(k), static_cast<std::size_t>(n),
                            static_cast<std::size_t>(bLayout->ld), cp);
        if (alpha != 1.0f)
          dsp::binaryScalar(dsp::BinaryOp::multiply, cp, alpha, false, cp, static_cast<std::size_t>(n));
      } else if (!bLayout->trans) {
        cblas_sgemv(CblasRowMajor, CblasTrans, K, N, alpha, bp, bLayout->ld, ap, incA, 0.0f, cp, blasInt(node, incC));
      } else {
        cblas_sgemv(CblasRowMajor, CblasNoTrans, N, K, alpha, bp, bLayout->ld, ap, incA, 0.0f, cp, blasInt(node, incC));
      }
      return;
    }
    sgemm(ctx, aLayout->trans, bLayout->trans, M, N, K, alpha, ap, aLayout->ld, bp, bLayout->ld, 0.0f, cp,
          blasInt(node, ldc));
  };
  const double each = 2.0 * static_cast<double>(m * n) * static_cast<double>(k);
  const double flops = each * static_cast<double>(batches);
  const int threads = context.pool ? context.pool->concurrency() : 1;
  if (batches > 1 && threads > 1 && flops >= kMinBlockFlops && each < threads * kMinBlockFlops) {
    const auto blocks = static_cast<int>(std::min<std::int64_t>(threads, batches));
    context.pool->parallelFor(blocks, [&](int block) {
      RunContext single = context;
      single.pool = nullptr;
      for (std::int64_t t = block * batches / blocks; t < (block + 1) * batches / blocks; ++t) multiply(t, single);
    });
  } else {
    for (std::int64_t t = 0; t < batches; ++t) multiply(t, context);
  }
  out[0] = permY && !direct ? transposed(node, y, *permY) : std::move(y);
}

void kernelMatMulTransposed(const Node& node, Inputs in, Outputs& out, RunContext& context) {
  const Tensor& a = input(node, in, 0);
  const Tensor& b = input(node, in, 1);
  const Attribute* permA = node.attr("permA");
  const Attribute* permB = node.attr("permB");
  View av = viewOf(node, a, permA), bv = viewOf(node, b, permB);
  if (a.type == ElementType::f32 && b.type == ElementType::f32 && !av.shape.empty() && !bv.shape.empty())
    return multiplyFloat(node, a, std::move(av), b, std::move(bv), out, context);
  // Anything else as written: transpose, multiply, transpose.
  const Tensor ta = permA ? materialise(a, av) : a, tb = permB ? materialise(b, bv) : b;
  const Tensor* args[] = {&ta, &tb};
  kernelMatMul(node, args, out, context);
  if (const Attribute* permY = node.attr("permY")) out[0] = transposed(node, out[0], *permY);
  if (const Attribute* alpha = node.attr("alpha")) {
    Tensor scale = Tensor::allocate(ElementType::f32, {});
    scale.as<float>()[0] = alpha->f;
    out[0] = elementwiseBinary(node, "Mul", out[0], scale, context);
  }
}

Attribute permOf(const Node& transpose) {
  Attribute perm;
  perm.kind = Attribute::Kind::ints;
  if (const auto* p = transpose.attrInts("perm")) perm.ints = *p;
  return perm;
}

// A MatMul as written (not one a rewrite before made into something else).
bool isPlainMatMul(const Node& node) {
  return node.op == "MatMul" && node.kernel == kernelMatMul && node.inputs.size() == 2 && node.outputs.size() == 1;
}

bool isTranspose(const Node& node) {
  return node.op == "Transpose" && node.inputs.size() == 1 && node.outputs.size() == 1 && node.inputs[0] >= 0;
}

}  // namespace

void fuseTransposedOperands(Graph& graph) {
  for (auto& node : graph.nodes)
    for (auto& [key, attr] : node.attributes)
      if (attr.kind == Attribute::Kind::g && attr.g) fuseTransposedOperands(*attr.g);
  const SlotUses uses(graph);
  std::vector<bool> drop(graph.nodes.size(), false);
  // A MatMul's result read only by a Transpose: the Transpose's position takes the product.
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    Node& transpose = graph.nodes[i];
    if (!isTranspose(transpose)) continue;
    const int p = uses.soleProducer(transpose.inputs[0], graph, "MatMul");
    if (p < 0 || drop[static_cast<std::size_t>(p)] || !isPlainMatMul(graph.nodes[static_cast<std::size_t>(p)]))
      continue;
    Node fused = std::move(graph.nodes[static_cast<std::size_t>(p)]);
    fused.op = "MatMulTransposed";
    fused.kernel = kernelMatMulTransposed;
    fused.attributes = {{"permY", permOf(transpose)}};
    fused.outputs = transpose.outputs;
    fused.name = transpose.name;
    transpose = std::move(fused);
    drop[static_cast<std::size_t>(p)] = true;
  }
  // Transposes read only by a MatMul: the product reads their input.
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    Node& matmul = graph.nodes[i];
    if (drop[i] || !(isPlainMatMul(matmul) || matmul.kernel == kernelMatMulTransposed)) continue;
    for (std::size_t k = 0; k < 2; ++k) {
      if (matmul.inputs[0] == matmul.inputs[1]) break;
      const int p = uses.soleProducer(matmul.inputs[k], graph, "Transpose");
      if (p < 0 || drop[static_cast<std::size_t>(p)]) continue;
      const Node& transpose = graph.nodes[static_cast<std::size_t>(p)];
      if (!isTranspose(transpose)) continue;
      matmul.op = "MatMulTransposed";
      matmul.kernel = kernelMatMulTransposed;
      matmul.attributes[k == 0 ? "permA" : "permB"] = permOf(transpose);
      matmul.inputs[k] = transpose.inputs[0];
      drop[static_cast<std::size_t>(p)] = true;
    }
  }
  dropNodes(graph, drop);
  // A product scaled by a constant: the Mul's position takes the product.
  const SlotUses after(graph);
  drop.assign(graph.nodes.size(), false);
  for (auto& mul : graph.nodes) {
    if (mul.op != "Mul" || mul.inputs.size() != 2 || mul.outputs.size() != 1) continue;
    for (std::size_t k = 0; k < 2; ++k) {
      const Tensor* scale =
          mul.inputs[1 - k] >= 0 ? after.constant[static_cast<std::size_t>(mul.inputs[1 - k])] : nullptr;
      if (!scale || scale->type != ElementType::f32 || scale->count != 1 || scale->rank() > 1) continue;
      const int p = after.soleProducer(mul.inputs[k], graph, "MatMulTransposed");
      if (p < 0 || drop[static_cast<std::size_t>(p)]) continue;
      Node& product = graph.nodes[static_cast<std::size_t>(p)];
      if (product.attr("alpha")) continue;
      Attribute alpha;
      alpha.kind = Attribute::Kind::f;
      alpha.f = scale->as<float>()[0];
      Node fused = std::move(product);
      fused.attributes["alpha"] = alpha;
      fused.outputs = mul.outputs;
      fused.name = mul.name;
      mul = std::move(fused);
      drop[static_cast<std::size_t>(p)] = true;
      break;
    }
  }
  dropNodes(graph, drop);
}

}  // namespace platform::ml::internal
