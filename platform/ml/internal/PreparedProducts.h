#pragma once
// Products whose weights are constants, prepared at load by fuseProducts: the weights
// are reordered once into the layout oneDNN's kernels read (the first time a shape
// needs it), single-threaded primitives are made per input shape and block, and a bias
// and the activation that follows run inside the product. A product worth several
// threads is cut into blocks on the model's WorkerPool (RunContext::pool); what cannot
// be cut runs on the calling thread. Single rows stay on a streaming row-times-matrix loop.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/ml/internal/Kernels.h"

namespace platform::ml::internal {

enum class Activation { none, relu, tanh, sigmoid, swish, geluErf, geluTanh };

// y = act(x W + bias) for x [..., K] and W [K, N]. `bias` holds N values or is empty;
// the output has at least `minRank` dims (a bias of higher rank adds leading ones).
std::shared_ptr<const void> prepareMatMul(const Tensor& weights, std::vector<float> bias, Activation activation,
                                          std::size_t minRank);
void kernelPreparedMatMul(const Node&, Inputs, Outputs&, RunContext&);
// The same for Gemm, whose A must be a matrix.
void kernelPreparedGemm(const Node&, Inputs, Outputs&, RunContext&);
// How many copies of its weights a prepared float product holds packed (their columns
// in every layout and block, over N): at most 1 (0 before its first call of several
// rows, or for another node).
double packedWeightCopies(const Node& node);

// A pointwise 1-D convolution (kernel 1, one group, stride 1, no pads or dilation) with
// constant weights [M, C, 1], as the prepared product y[b]^T = act(x[b]^T W^T + bias)
// over the T time steps. `channelsFirstInput`: x is Conv's [B, C, T], read through its
// strides; else x is [B, T, C] (the Transpose before the Conv taken into it).
// `channelsFirstOutput`: y is Conv's [B, M, T]; else [B, T, M] (the Transpose after it
// taken in).
std::shared_ptr<const void> preparePointwiseConv(const Tensor& weights, std::vector<float> bias, Activation activation,
                                                 bool channelsFirstInput, bool channelsFirstOutput);
void kernelPreparedPointwiseConv(const Node&, Inputs, Outputs&, RunContext&);

// A convolution's geometry; a 1-D convolution is a 2-D one of height 1 (the width is
// its axis).
struct ConvGeometry {
  int spatial = 2;
  std::int64_t batch = 0, inChannels = 0, outChannels = 0, group = 1;
  std::int64_t inH = 1, inW = 1, kH = 1, kW = 1, outH = 1, outW = 1;
  std::int64_t strideH = 1, strideW = 1, dilH = 1, dilW = 1, padTop = 0, padLeft = 0, padBottom = 0, padRight = 0;
};
// Conv's geometry for input x and weights of `weightShape`, checked (auto_pad resolved).
ConvGeometry convGeometry(const Node& node, const Tensor& x, std::span<const std::int64_t> weightShape);

// Conv (1-D or 2-D, any group) with constant weights, its bias and an activation; the
// node keeps Conv's attributes.
// `transposed`: ConvTranspose with explicit pads (no output_padding or output_shape).
std::shared_ptr<const void> prepareConv(const Tensor& weights, std::int64_t group, std::vector<float> bias,
                                        Activation activation, bool transposed = false);
void kernelPreparedConv(const Node&, Inputs, Outputs&, RunContext&);

// DynamicQuantizeLinear(x) -> MatMulInteger with constant 8-bit weights -> Cast to
// float -> times x's scale and the weights' scale (one or N) -> plus an optional bias
// -> an optional activation:
// one u8 x s8 product whose zero-point corrections, scales and bias are post-ops.
struct QuantizedWeights {
  const Tensor* weights = nullptr;    // int8 or uint8 [K, N]
  const Tensor* zeroPoint = nullptr;  // one value or N, of the weights' type; null: 0
  const Tensor* scale = nullptr;      // float, one value or N
  std::vector<float> bias;            // N values or empty
  Activation activation = Activation::none;
};
// Null when the weights' zero points cannot be folded (uint8 weights with zero points
// that differ by column).
std::shared_ptr<const void> prepareDynamicQuantizedMatMul(const QuantizedWeights& q, std::size_t minRank);
void kernelDynamicQuantizedMatMul(const Node&, Inputs, Outputs&, RunContext&);

// MatMulInteger (or QLinearMatMul, `qlinear`) with constant 8-bit weights [K, N] and a
// constant weight zero point (one or N values; null: 0): the weights shifted to int8 and
// packed once, their column sums kept; the exact int32 product of each call is the
// oneDNN product corrected by the zero points.
std::shared_ptr<const void> prepareIntegerMatMul(const Tensor& weights, const Tensor* zeroPoint);
void kernelPreparedMatMulInteger(const Node&, Inputs, Outputs&, RunContext&);
void kernelPreparedQLinearMatMul(const Node&, Inputs, Outputs&, RunContext&);
// The zero points of input `index` (one value, or one per row or column; {0} when
// absent), checked against the data's element type.
std::vector<std::int32_t> zeroPoints(const Node& node, Inputs in, std::size_t index, ElementType dataType);
// QLinearMatMul's output from its int32 product.
Tensor requantizeQLinear(const Node& node, Inputs in, const Tensor& acc);

// DynamicQuantizeLinear's arithmetic: x's range widened to include 0 gives the scale
// and zero point, then y = saturate(round(x / scale) + zero point). Throws (through
// `node`) when x holds NaN.
struct DynamicQuantization {
  float scale = 0;
  std::uint8_t zeroPoint = 0;
};
DynamicQuantization dynamicQuantization(const Node& node, const float* x, std::int64_t count);
void quantizeDynamic(const float* x, std::int64_t count, DynamicQuantization q, std::uint8_t* y);

// The activation applied in place to `count` values (for the paths oneDNN does not take).
void applyActivation(Activation activation, float* y, std::int64_t count);

}  // namespace platform::ml::internal
