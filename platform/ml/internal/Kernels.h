#pragma once
// Shared helpers of the operator kernels. Each kernel reads its (already checked)
// attributes from the node, checks its inputs' types and shapes, allocates its
// outputs and fills them. Kernels are free functions: no state, safe on any thread.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/MLError.h"
#include "platform/ml/internal/Graph.h"

namespace platform::ml::internal {

using Inputs = std::span<const Tensor* const>;
using Outputs = std::vector<Tensor>;

[[noreturn]] inline void fail(const Node& node, const std::string& detail) {
  throw MLError::predictionFailed(node.where() + ": " + detail);
}

// The input at `index`, which must be present.
inline const Tensor& input(const Node& node, Inputs in, std::size_t index) {
  if (index >= in.size() || in[index] == nullptr) fail(node, "input " + std::to_string(index) + " is missing");
  return *in[index];
}
inline bool hasInput(Inputs in, std::size_t index) { return index < in.size() && in[index] != nullptr; }

// An axis in [-rank, rank-1] made non-negative.
std::int64_t normalizeAxis(const Node& node, std::int64_t axis, std::int64_t rank);
// Numpy-style broadcast of two shapes.
std::vector<std::int64_t> broadcastShapes(const Node& node, std::span<const std::int64_t> a,
                                          std::span<const std::int64_t> b);
// Element strides of `shape` read as broadcast to `outShape` (0 along broadcast dims).
std::vector<std::int64_t> broadcastStrides(std::span<const std::int64_t> shape, std::span<const std::int64_t> outShape);
// Row-major strides of a shape.
std::vector<std::int64_t> contiguousStrides(std::span<const std::int64_t> shape);
// Product of dims [from, to).
std::int64_t product(std::span<const std::int64_t> shape, std::size_t from, std::size_t to);
void requireFloat(const Node& node, const Tensor& t);

// C[m, n] = alpha op(A) op(B) + beta C (row-major, float, dimensions already checked to
// fit an int). A product large enough to pay for it is split into row or column
// blocks run on the context's pool; each block is one single-threaded sgemm.
void sgemm(RunContext& context, bool transA, bool transB, int m, int n, int k, float alpha, const float* a, int lda,
           const float* b, int ldb, float beta, float* c, int ldc);

// Runs body(begin, end) over [0, count) in contiguous chunks of at least `grain` items:
// on the calling thread alone when the work is small or there is no pool, else split
// across the context's pool.
void forEachChunk(RunContext& context, std::int64_t count, std::int64_t grain,
                  const std::function<void(std::int64_t, std::int64_t)>& body);
// Writes the result (contiguous, of `shape`) of reading `src` through `srcStrides` when
// its last dimension is strided in the source and elements are 1, 2, 4 or 8 bytes: in
// tiles, split across the context's pool when large. False (nothing written) for the
// other cases, which copyStrided handles.
bool transposeTiled(RunContext& context, const void* src, std::size_t size, const std::vector<std::int64_t>& srcStrides,
                    void* dst, const std::vector<std::int64_t>& shape);
// The length of the block `small` holds when it broadcasts to `out` as one row repeated
// (equal to out's last dimensions, 1 in the ones before); 0 when it is not such a row.
std::int64_t rowLength(const std::vector<std::int64_t>& small, const std::vector<std::int64_t>& out);
// Elements per chunk of element-wise work (work below twice this stays on one thread):
// measured here, a sigmoid split across a pool gained from about 256K elements on; below
// that, waking the workers costs more than they save.
constexpr std::int64_t kElementsPerChunk = 131072;
// a op b with numpy broadcasting, as the Add, Sub, Mul, Div, ... operators compute it.
Tensor elementwiseBinary(const Node& node, const std::string& op, const Tensor& a, const Tensor& b,
                         RunContext& context);

// Kernels by family (registered in KernelRegistry.cpp).
void kernelBinary(const Node&, Inputs, Outputs&, RunContext&);
void kernelUnary(const Node&, Inputs, Outputs&, RunContext&);
void kernelMatMul(const Node&, Inputs, Outputs&, RunContext&);
void kernelGemm(const Node&, Inputs, Outputs&, RunContext&);
void kernelSoftmax(const Node&, Inputs, Outputs&, RunContext&);
void kernelArgMax(const Node&, Inputs, Outputs&, RunContext&);
void kernelReduce(const Node&, Inputs, Outputs&, RunContext&);
void kernelReshape(const Node&, Inputs, Outputs&, RunContext&);
void kernelFlatten(const Node&, Inputs, Outputs&, RunContext&);
void kernelTranspose(const Node&, Inputs, Outputs&, RunContext&);
void kernelConcat(const Node&, Inputs, Outputs&, RunContext&);
void kernelSlice(const Node&, Inputs, Outputs&, RunContext&);
void kernelGather(const Node&, Inputs, Outputs&, RunContext&);
void kernelSqueeze(const Node&, Inputs, Outputs&, RunContext&);
void kernelUnsqueeze(const Node&, Inputs, Outputs&, RunContext&);
void kernelCast(const Node&, Inputs, Outputs&, RunContext&);
void kernelIdentity(const Node&, Inputs, Outputs&, RunContext&);
void kernelShape(const Node&, Inputs, Outputs&, RunContext&);
void kernelIf(const Node&, Inputs, Outputs&, RunContext&);
void kernelConstantOfShape(const Node&, Inputs, Outputs&, RunContext&);
void kernelSize(const Node&, Inputs, Outputs&, RunContext&);
void kernelRange(const Node&, Inputs, Outputs&, RunContext&);
void kernelWhere(const Node&, Inputs, Outputs&, RunContext&);
void kernelExpand(const Node&, Inputs, Outputs&, RunContext&);
void kernelTile(const Node&, Inputs, Outputs&, RunContext&);
void kernelPad(const Node&, Inputs, Outputs&, RunContext&);
void kernelConv(const Node&, Inputs, Outputs&, RunContext&);
void kernelConvTranspose(const Node&, Inputs, Outputs&, RunContext&);
void kernelLSTM(const Node&, Inputs, Outputs&, RunContext&);
void kernelGRU(const Node&, Inputs, Outputs&, RunContext&);
void kernelVariadic(const Node&, Inputs, Outputs&, RunContext&);
void kernelClip(const Node&, Inputs, Outputs&, RunContext&);
void kernelLayerNormalization(const Node&, Inputs, Outputs&, RunContext&);
void kernelInstanceNormalization(const Node&, Inputs, Outputs&, RunContext&);
void kernelSplit(const Node&, Inputs, Outputs&, RunContext&);
void kernelCumSum(const Node&, Inputs, Outputs&, RunContext&);
void kernelTopK(const Node&, Inputs, Outputs&, RunContext&);
void kernelScatterND(const Node&, Inputs, Outputs&, RunContext&);
void kernelScatterElements(const Node&, Inputs, Outputs&, RunContext&);
void kernelResize(const Node&, Inputs, Outputs&, RunContext&);
void kernelActivation(const Node&, Inputs, Outputs&, RunContext&);
void kernelIsNaNOrInf(const Node&, Inputs, Outputs&, RunContext&);
void kernelDropout(const Node&, Inputs, Outputs&, RunContext&);
void kernelRandomLike(const Node&, Inputs, Outputs&, RunContext&);
void kernelPool(const Node&, Inputs, Outputs&, RunContext&);
void kernelGlobalPool(const Node&, Inputs, Outputs&, RunContext&);
void kernelBatchNormalization(const Node&, Inputs, Outputs&, RunContext&);
void kernelGatherElements(const Node&, Inputs, Outputs&, RunContext&);
void kernelGatherND(const Node&, Inputs, Outputs&, RunContext&);
void kernelNonZero(const Node&, Inputs, Outputs&, RunContext&);
void kernelOneHot(const Node&, Inputs, Outputs&, RunContext&);
void kernelTrilu(const Node&, Inputs, Outputs&, RunContext&);
void kernelEinsum(const Node&, Inputs, Outputs&, RunContext&);
void kernelLoop(const Node&, Inputs, Outputs&, RunContext&);
void kernelQuantizeLinear(const Node&, Inputs, Outputs&, RunContext&);
void kernelDequantizeLinear(const Node&, Inputs, Outputs&, RunContext&);
void kernelDynamicQuantizeLinear(const Node&, Inputs, Outputs&, RunContext&);
void kernelMatMulInteger(const Node&, Inputs, Outputs&, RunContext&);
void kernelQLinearMatMul(const Node&, Inputs, Outputs&, RunContext&);
void kernelConvInteger(const Node&, Inputs, Outputs&, RunContext&);
// MatMul(A, DequantizeLinear(W, scale, zero point)) with W a constant 8-bit matrix: the
// node's inputs are A, W, scale, zero point (or absent) and its "axis" attribute the
// DequantizeLinear's.
void kernelMatMulDequantized(const Node&, Inputs, Outputs&, RunContext&);
// Internal kernels of fused nodes (see ElementwiseFusion.cpp).
// x * Sigmoid(x): input x.
void kernelSwish(const Node&, Inputs, Outputs&, RunContext&);
// Split(x) into two parts, one times Sigmoid of the other (a gated linear unit): the
// Split's inputs and attributes, "gate" the index of the part under the Sigmoid.
void kernelGlu(const Node&, Inputs, Outputs&, RunContext&);
// LayerNormalization(a + b, scale, bias): inputs a, b, scale, bias (or absent); outputs
// the normalised value and, when its slot is not -1, the sum.
void kernelAddLayerNormalization(const Node&, Inputs, Outputs&, RunContext&);
void kernelDFT(const Node&, Inputs, Outputs&, RunContext&);
void kernelSTFT(const Node&, Inputs, Outputs&, RunContext&);

}  // namespace platform::ml::internal
