// Matrix products through OpenBLAS: sgemm/dgemm, and sgemv/dgemv when the left
// operand is a single row (a general sgemm is several times slower there); a single
// float row times a plain matrix goes through dsp::rowTimesMatrix, faster still.

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/dsp/VectorMath.h"
#include "platform/ml/internal/Kernels.h"
#include "platform/ml/internal/WorkerPool.h"

#include <cblas.h>

namespace platform::ml::internal {

// Below about 8 MFLOP a block costs less than waking a worker is worth (a few µs per
// block against ~0.1 ms of arithmetic); blocks are multiples of 16 rows or columns so
// each keeps whole register tiles of the sgemm kernel. One block per thread: cutting
// finer (2 or 4 blocks per thread, to balance a loaded machine) measured slower on a
// loaded machine, as every block packs the whole shared operand again.
constexpr double kMinBlockFlops = 8e6;
// The 16 is counted in rows for a split by rows and in columns for a split by columns; sgemm
// rounds both the block count and the block size to it.
constexpr int kBlockAlign = 16;

// Worked case, 8 pool threads, m=1000, n=500, k=512: flops are 512e6, so wanted is min(8, 64) = 8.
// The split goes by rows, giving 63 aligned blocks and 8 blocks. The step is ceil(63/8)*16 = 128
// rows, which makes 8 blocks, the last starting at row 896 with 104 rows.
void sgemm(RunContext& context, bool transA, bool transB, int m, int n, int k, float alpha, const float* a, int lda,
           const float* b, int ldb, float beta, float* c, int ldc) {
  const CBLAS_TRANSPOSE ta = transA ? CblasTrans : CblasNoTrans, tb = transB ? CblasTrans : CblasNoTrans;
  const double flops = 2.0 * m * n * static_cast<double>(k);
  const int threads = context.pool ? context.pool->concurrency() : 1;
  // Truncation puts any product under 16 MFLOP at 0 or 1 block, which takes the single-call path
  // below.
  const int wanted = static_cast<int>(std::min<double>(threads, flops / kMinBlockFlops));
  // Split the longer side: rows of A and C, or columns of B and C.
  const bool byRows = m >= n;
  const int extent = byRows ? m : n;
  const int alignedBlocks = (extent + kBlockAlign - 1) / kBlockAlign;
  const int blocks = std::min(wanted, alignedBlocks);
  // One BLAS call over the whole product. This also covers a product with fewer than 32 rows or
  // columns on the split side, which cannot fill two aligned blocks.
  if (!context.pool || blocks <= 1) {
    cblas_sgemm(CblasRowMajor, ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    return;
  }
  // Rounding up twice can leave fewer blocks than asked for. For example, extent 40 gives 3
  // aligned blocks; with 2 wanted the step is 32, so count is 2 (32 rows, then 8).
  const int step = (alignedBlocks + blocks - 1) / blocks * kBlockAlign;
  const int count = (extent + step - 1) / step;
  context.pool->parallelFor(count, [&](int block) {
    // Only the last block can be shorter than step. The blocks write disjoint rows or columns of
    // C, so they need no locking, and each applies beta only to its own part.
    const int from = block * step, size = std::min(step, extent - from);
    if (byRows) {
      // With transA, A is stored [k, m], so row `from` of op(A) is column `from` of A. Without it,
      // it starts `from` rows of lda down.
      const float* ab = transA ? a + from : a + static_cast<std::ptrdiff_t>(from) * lda;
      cblas_sgemm(CblasRowMajor, ta, tb, size, n, k, alpha, ab, lda, b, ldb, beta,
                  c + static_cast<std::ptrdiff_t>(from) * ldc, ldc);
    } else {
      // With transB, B is stored [n, k], so column `from` of op(B) is row `from` of B. Otherwise
      // it is `from` elements into each row.
      const float* bb = transB ? b + static_cast<std::ptrdiff_t>(from) * ldb : b + from;
      cblas_sgemm(CblasRowMajor, ta, tb, m, size, k, alpha, a, lda, bb, ldb, beta, c + from, ldc);
    }
  });
}

namespace {

// BLAS takes int dimensions and strides, so a larger value fails here instead of being truncated.
int blasInt(const Node& node, std::int64_t v) {
  if (v > INT_MAX) fail(node, "matrix dimension " + std::to_string(v) + " is too large");
  return static_cast<int>(v);
}

// C[m,n] = alpha * op(A) op(B) + beta * C, row-major, lda/ldb/ldc as given.
template <typename T>
void gemm(const Node& node, RunContext& context, bool transA, bool transB, std::int64_t m, std::int64_t n,
          std::int64_t k, T alpha, const T* a, std::int64_t lda, const T* b, std::int64_t ldb, T beta, T* c,
          std::int64_t ldc) {
  // An empty result has nothing to write.
  if (m == 0 || n == 0) return;
  // With k = 0 the product is zero and C becomes beta*C. For beta 0, a 0 is written rather than
  // 0*C, so a NaN or infinity already in C does not survive.
  if (k == 0) {
    for (std::int64_t i = 0; i < m; ++i)
      for (std::int64_t j = 0; j < n; ++j) c[i * ldc + j] = beta == T(0) ? T(0) : beta * c[i * ldc + j];
    return;
  }
  const int M = blasInt(node, m), N = blasInt(node, n), K = blasInt(node, k);
  const int LDA = blasInt(node, lda), LDB = blasInt(node, ldb), LDC = blasInt(node, ldc);
  if constexpr (std::is_same_v<T, float>) {
    // The fast path is taken only for a plain row times B, with no scaling or accumulation. The
    // row stride of B is ldb; ldc does not matter for a single output row.
    if (m == 1 && !transA && !transB && alpha == 1.0f && beta == 0.0f) {
      dsp::rowTimesMatrix(a, b, static_cast<std::size_t>(k), static_cast<std::size_t>(n), static_cast<std::size_t>(ldb),
                          c);
      return;
    }
    // The one output row is a matrix-vector product with x = the k contiguous elements of a.
    // Without transB, B is [k, n], so B^T is used with K rows and N columns. With transB, B is
    // stored [n, k] and used as is, with N rows and K columns.
    if (m == 1 && !transA && ldc >= n) {
      // y[n] = op(B)^T x: with B [k, n] row-major that is B^T x.
      cblas_sgemv(CblasRowMajor, transB ? CblasNoTrans : CblasTrans, transB ? N : K, transB ? K : N, alpha, b, LDB, a,
                  1, beta, c, 1);
      return;
    }
    // This is the only path that can spread one product across the pool.
    sgemm(context, transA, transB, M, N, K, alpha, a, LDA, b, LDB, beta, c, LDC);
  } else {
    // Doubles take the same single-row shortcut but are never split across the pool: dgemm is one
    // call.
    if (m == 1 && !transA && ldc >= n) {
      cblas_dgemv(CblasRowMajor, transB ? CblasNoTrans : CblasTrans, transB ? N : K, transB ? K : N, alpha, b, LDB, a,
                  1, beta, c, 1);
      return;
    }
    cblas_dgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans, M, N, K, alpha,
                a, LDA, b, LDB, beta, c, LDC);
  }
}

// Contiguous row-major only: row strides are k, n and n. Accumulating in the unsigned type makes
// overflow wrap instead of being undefined, so each result is the low bits of the exact sum.
template <typename T>
void integerMatMul(const T* a, const T* b, T* c, std::int64_t m, std::int64_t n, std::int64_t k) {
  using U = std::make_unsigned_t<T>;
  for (std::int64_t i = 0; i < m; ++i)
    for (std::int64_t j = 0; j < n; ++j) {
      U acc = 0;
      for (std::int64_t p = 0; p < k; ++p) acc += static_cast<U>(a[i * k + p]) * static_cast<U>(b[p * n + j]);
      c[i * n + j] = static_cast<T>(acc);
    }
}

}  // namespace

// Follows numpy matmul. For example, A [2,1,3,4] times B [5,4,6] has batch dims [2,1] and [5],
// which broadcast to [2,5], giving an output of [2,5,3,6].
void kernelMatMul(const Node& node, Inputs in, Outputs& out, RunContext& context) {
  const Tensor& a = input(node, in, 0);
  const Tensor& b = input(node, in, 1);
  if (a.type != b.type) fail(node, "operands of different element types");
  if (a.rank() == 0 || b.rank() == 0) fail(node, "operands must have at least one dimension");
  // 1-D operands: a becomes [1, k], b becomes [k, 1]; the added dims are dropped after.
  std::vector<std::int64_t> as = a.shape, bs = b.shape;
  if (as.size() == 1) as.insert(as.begin(), 1);
  if (bs.size() == 1) bs.push_back(1);
  const std::int64_t m = as[as.size() - 2], k = as.back();
  const std::int64_t kb = bs[bs.size() - 2], n = bs.back();
  if (k != kb) fail(node, "inner dimensions differ: " + shapeString(a.shape) + " x " + shapeString(b.shape));
  const std::span<const std::int64_t> aBatch(as.data(), as.size() - 2), bBatch(bs.data(), bs.size() - 2);
  std::vector<std::int64_t> batch = broadcastShapes(node, aBatch, bBatch);
  std::vector<std::int64_t> outShape = batch;
  // A dimension added for a 1-D operand is left out. For example, A [4] times B [4,6] gives [6],
  // and A [3,4] times B [4] gives [3].
  if (a.rank() > 1) outShape.push_back(m);
  if (b.rank() > 1) outShape.push_back(n);
  Tensor c = Tensor::allocate(a.type, outShape);
  // Strides are counted in whole matrices and are 0 along broadcast dims, so each offset is later
  // scaled by m*k or k*n.
  const auto aStrides = broadcastStrides(aBatch, batch), bStrides = broadcastStrides(bBatch, batch);
  const std::int64_t batches = product(batch, 0, batch.size());
  // Each product's offsets into A and B.
  std::vector<std::int64_t> aOffset(static_cast<std::size_t>(batches)), bOffset(static_cast<std::size_t>(batches));
  std::vector<std::int64_t> index(batch.size(), 0);
  // Odometer over the batch index with the last dim fastest. This matches C's row-major layout,
  // where product t starts at t*m*n.
  for (std::int64_t t = 0; t < batches; ++t) {
    std::int64_t ia = 0, ib = 0;
    for (std::size_t d = 0; d < batch.size(); ++d) {
      ia += index[d] * aStrides[d];
      ib += index[d] * bStrides[d];
    }
    aOffset[static_cast<std::size_t>(t)] = ia;
    bOffset[static_cast<std::size_t>(t)] = ib;
    for (std::size_t d = batch.size(); d > 0; --d) {
      if (++index[d - 1] < batch[d - 1]) break;
      index[d - 1] = 0;
    }
  }
  // Takes its context as a parameter so the parallel branch can run it with the pool removed.
  auto multiply = [&](std::int64_t t, RunContext& ctx) {
    const std::int64_t ia = aOffset[static_cast<std::size_t>(t)], ib = bOffset[static_cast<std::size_t>(t)];
    const std::int64_t co = t * m * n;
    switch (a.type) {
      case ElementType::f32:
        // Both operands and C are contiguous, so the leading dimensions are k, n and n.
        gemm<float>(node, ctx, false, false, m, n, k, 1.0f, a.as<float>() + ia * m * k, k, b.as<float>() + ib * k * n,
                    n, 0.0f, c.as<float>() + co, n);
        break;
      case ElementType::f64:
        gemm<double>(node, ctx, false, false, m, n, k, 1.0, a.as<double>() + ia * m * k, k, b.as<double>() + ib * k * n,
                     n, 0.0, c.as<double>() + co, n);
        break;
      case ElementType::i32:
        integerMatMul(a.as<std::int32_t>() + ia * m * k, b.as<std::int32_t>() + ib * k * n, c.as<std::int32_t>() + co,
                      m, n, k);
        break;
      case ElementType::i64:
        integerMatMul(a.as<std::int64_t>() + ia * m * k, b.as<std::int64_t>() + ib * k * n, c.as<std::int64_t>() + co,
                      m, n, k);
        break;
      default: fail(node, std::string("element type ") + nameOf(a.type) + " is not supported");
    }
  };
  // Many products each too small to split (attention's per-head products): whole
  // products go to the pool's threads, each one single-threaded.
  const double flops = 2.0 * static_cast<double>(batches) * static_cast<double>(m * n) * static_cast<double>(k);
  const int threads = context.pool ? context.pool->concurrency() : 1;
  const double each = 2.0 * static_cast<double>(m * n) * static_cast<double>(k);
  // Only f32 and f64 take this path. Each product must be too small to fill the pool by itself
  // (each < threads*kMinBlockFlops), while the products together are worth waking workers for. For
  // example, with 8 threads, 48 products of 64x64x64 (about 0.5 MFLOP each, 25 MFLOP in all)
  // qualify.
  if (batches > 1 && threads > 1 && flops >= kMinBlockFlops && each < threads * kMinBlockFlops &&
      (a.type == ElementType::f32 || a.type == ElementType::f64)) {
    const auto blocks = static_cast<int>(std::min<std::int64_t>(threads, batches));
    // Block b runs products [b*batches/blocks, (b+1)*batches/blocks). For example, 10 products in
    // 4 blocks split as 0-2, 2-5, 5-7 and 7-10.
    context.pool->parallelFor(blocks, [&](int block) {
      // With a null pool, every gemm inside a worker stays on that thread instead of calling
      // parallelFor on the same pool again.
      RunContext single = context;
      single.pool = nullptr;
      for (std::int64_t t = block * batches / blocks; t < (block + 1) * batches / blocks; ++t) multiply(t, single);
    });
  } else {
    // Products run one after another; each may still split itself inside sgemm.
    for (std::int64_t t = 0; t < batches; ++t) multiply(t, context);
  }
  out[0] = std::move(c);
}

// Y = alpha op(A) op(B) + beta C. C is first copied, broadcast, into Y, and the product is then
// accumulated onto it with beta.
void kernelGemm(const Node& node, Inputs in, Outputs& out, RunContext& context) {
  const Tensor& a = input(node, in, 0);
  const Tensor& b = input(node, in, 1);
  requireFloat(node, a);
  if (a.type != b.type) fail(node, "operands of different element types");
  if (a.rank() != 2 || b.rank() != 2) fail(node, "A and B must be matrices");
  const bool transA = node.attrInt("transA", 0) != 0, transB = node.attrInt("transB", 0) != 0;
  const double alpha = node.attrFloat("alpha", 1.0f), beta = node.attrFloat("beta", 1.0f);
  // Both operands are stored row-major, so the leading dimension passed below is always the stored
  // row length, shape[1], whichever way they are read.
  const std::int64_t m = transA ? a.shape[1] : a.shape[0], k = transA ? a.shape[0] : a.shape[1];
  const std::int64_t kb = transB ? b.shape[1] : b.shape[0], n = transB ? b.shape[0] : b.shape[1];
  if (k != kb) fail(node, "inner dimensions differ: " + shapeString(a.shape) + " x " + shapeString(b.shape));
  Tensor y = Tensor::allocate(a.type, {m, n});
  // With beta 0, C is ignored entirely and beta 0 is passed on. Under the BLAS convention, a beta
  // of 0 means Y's unset contents are never read.
  const bool hasC = hasInput(in, 2) && beta != 0.0;
  if (hasC) {
    const Tensor& c = *in[2];
    if (c.type != a.type) fail(node, "C has another element type");
    const std::vector<std::int64_t> target{m, n};
    // C must broadcast to exactly [m, n]. A C that would widen the result, such as [2, m, n],
    // fails. A C of [n] is repeated on each of the m rows.
    if (broadcastShapes(node, c.shape, target) != target)
      fail(node, "C of shape " + shapeString(c.shape) + " does not broadcast to " + shapeString(target));
    copyStrided(c.data, c.type, broadcastStrides(c.shape, target), y.data, y.type, contiguousStrides(target), target);
  }
  if (a.type == ElementType::f32) {
    gemm<float>(node, context, transA, transB, m, n, k, static_cast<float>(alpha), a.as<float>(), a.shape[1],
                b.as<float>(), b.shape[1], hasC ? static_cast<float>(beta) : 0.0f, y.as<float>(), n);
  } else {
    gemm<double>(node, context, transA, transB, m, n, k, alpha, a.as<double>(), a.shape[1], b.as<double>(), b.shape[1],
                 hasC ? beta : 0.0, y.as<double>(), n);
  }
  out[0] = std::move(y);
}

}  // namespace platform::ml::internal
