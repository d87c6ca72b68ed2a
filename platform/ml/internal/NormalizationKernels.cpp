// LayerNormalization (float, vectorised; also fused with the Add before it) and
// InstanceNormalization (float; statistics in double).

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/dsp/VectorMath.h"
#include "platform/ml/internal/Kernels.h"

namespace platform::ml::internal {

namespace {

// The normalised shape and the number of rows of a LayerNormalization of `x`.
struct NormShape {
  // Example: x of shape [2,3,4] with axis -1 gives axis 2, rows 6, n 4, normShape [4] and
  // statShape [2,3,1]. Rows are the leading dimensions and n is the number of elements normalised
  // together.
  std::int64_t axis = 0, rows = 0, n = 0;
  // statShape keeps x's rank with every dimension from the axis on set to 1, so the mean and
  // inverse standard deviation outputs hold one value per row.
  std::vector<std::int64_t> normShape, statShape;
};

NormShape normShapeOf(const Node& node, const Tensor& x) {
  const std::int64_t rank = x.rank();
  std::int64_t axis = node.attrInt("axis", -1);
  if (axis < -rank || axis >= rank) fail(node, "axis outside the tensor");  // [-r, r-1]; r itself normalises nothing
  if (axis < 0) axis += rank;
  const auto a = static_cast<std::size_t>(axis);
  NormShape s;
  s.axis = axis;
  s.rows = product(x.shape, 0, a);
  s.n = product(x.shape, a, x.shape.size());
  s.normShape.assign(x.shape.begin() + axis, x.shape.end());
  s.statShape.assign(x.shape.begin(), x.shape.begin() + axis);
  s.statShape.resize(x.shape.size(), 1);
  return s;
}

// Scale or bias as one float per normalised element (copied only when it broadcasts).
Tensor expanded(const Node& node, const Tensor& t, const std::vector<std::int64_t>& normShape, const char* what) {
  // The broadcast result must equal normShape exactly, so scale or bias may repeat values but
  // never widen the normalised shape.
  if (t.type != ElementType::f32) fail(node, std::string(what) + " must be float");
  if (broadcastShapes(node, t.shape, normShape) != normShape)
    fail(node, std::string(what) + " " + shapeString(t.shape) + " does not broadcast to " + shapeString(normShape));
  // A full-size tensor is returned as it is; anything smaller is spread through broadcast strides,
  // e.g. a scale of shape [1] against normShape [4] becomes four equal floats.
  if (t.count == product(normShape, 0, normShape.size())) return t;
  Tensor e = Tensor::allocate(ElementType::f32, normShape);
  copyStrided(t.data, t.type, broadcastStrides(t.shape, normShape), e.data, e.type, contiguousStrides(normShape),
              normShape);
  return e;
}

// Normalises x (plus `residual`, a whole array like x or one normalised row, when given)
// in float, rows split across the pool. out[0] the result; with `sumOut`, out[1] the sum;
// else out[1] and out[2] (when present) the mean and inverse standard deviation.
void layerNorm(const Node& node, const Tensor& x, const Tensor* residual, bool residualRow, const Tensor& scale,
               const Tensor* bias, bool sumOut, Outputs& out, RunContext& context) {
  if (x.type != ElementType::f32 || scale.type != ElementType::f32) fail(node, "only float is supported");
  const NormShape shape = normShapeOf(node, x);
  const Tensor s = expanded(node, scale, shape.normShape, "scale");
  // Without a bias, b stays empty and the job's bias pointer is set to null from `bias`, not from
  // b.
  const Tensor b = bias ? expanded(node, *bias, shape.normShape, "bias") : Tensor{};
  Tensor y = Tensor::allocate(ElementType::f32, x.shape);
  Tensor sum = sumOut ? Tensor::allocate(ElementType::f32, x.shape) : Tensor{};
  // The statistics are produced only when there is no sum output and the caller asked for more
  // than the result.
  const bool stats = !sumOut && out.size() > 1;
  Tensor mean = stats ? Tensor::allocate(ElementType::f32, shape.statShape) : Tensor{};
  Tensor invStd = stats ? Tensor::allocate(ElementType::f32, shape.statShape) : Tensor{};
  const std::int64_t n = shape.n;
  // Each task gets about kElementsPerChunk elements' worth of whole rows and at least one row; the
  // inner max keeps an empty normalised shape from dividing by zero.
  forEachChunk(context, shape.rows, std::max<std::int64_t>(1, kElementsPerChunk / std::max<std::int64_t>(n, 1)),
               [&](std::int64_t r, std::int64_t e) {
                 dsp::LayerNormRows job;
                 job.x = x.as<float>() + r * n;
                 // A row residual is added to every row from its start; a full residual advances
                 // with x.
                 if (residual) job.residual = residual->as<float>() + (residualRow ? 0 : r * n);
                 job.residualRow = residualRow;
                 job.scale = s.as<float>();
                 job.bias = bias ? b.as<float>() : nullptr;
                 job.epsilon = node.attrFloat("epsilon", 1e-5f);
                 job.y = y.as<float>() + r * n;
                 job.sum = sumOut ? sum.as<float>() + r * n : nullptr;
                 // Statistics are indexed by row, because statShape holds exactly `rows` elements.
                 job.mean = stats ? mean.as<float>() + r : nullptr;
                 job.invStdDev = stats ? invStd.as<float>() + r : nullptr;
                 dsp::layerNormRows(job, static_cast<std::size_t>(e - r), static_cast<std::size_t>(n));
               });
  out[0] = std::move(y);
  if (sumOut) {
    out[1] = std::move(sum);
  } else {
    if (out.size() > 1) out[1] = std::move(mean);
    if (out.size() > 2) out[2] = std::move(invStd);
  }
}

}  // namespace

// Inputs are X, scale and an optional bias; the only outputs are the result and, when requested,
// the statistics.
void kernelLayerNormalization(const Node& node, Inputs in, Outputs& out, RunContext& context) {
  layerNorm(node, input(node, in, 0), nullptr, false, input(node, in, 1), hasInput(in, 2) ? in[2] : nullptr, false, out,
            context);
}

void kernelAddLayerNormalization(const Node& node, Inputs in, Outputs& out, RunContext& context) {
  const Tensor& a = input(node, in, 0);
  const Tensor& b = input(node, in, 1);
  const Tensor& scale = input(node, in, 2);
  const Tensor* bias = hasInput(in, 3) ? in[3] : nullptr;
  // The sum is produced only when the node has a second output and that output is wired to a
  // value.
  const bool sumOut = out.size() > 1 && node.outputs[1] >= 0;
  if (a.type == ElementType::f32 && b.type == ElementType::f32) {
    // One pass when the sum is a plain element-wise one, or a bias row over the
    // normalised dimensions.
    if (a.shape == b.shape) return layerNorm(node, a, &b, false, scale, bias, sumOut, out, context);
    // Each operand is tried in turn as the row. Leading 1s are stripped from both shapes before
    // comparing, e.g. a [2,8,16] and b [1,16] with axis -1 gives rowShape [16] equal to normShape
    // [16] and 16 elements, so b is added to every row. A b of [8,16] would hold 128 elements, not
    // 16, and falls through.
    for (const auto& [full, row] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      if (row->rank() > full->rank()) continue;
      const NormShape shape = normShapeOf(node, *full);
      std::vector<std::int64_t> rowShape = row->shape;
      while (!rowShape.empty() && rowShape.front() == 1) rowShape.erase(rowShape.begin());
      std::vector<std::int64_t> normShape = shape.normShape;
      while (!normShape.empty() && normShape.front() == 1) normShape.erase(normShape.begin());
      if (row->count == shape.n && rowShape == normShape)
        return layerNorm(node, *full, row, true, scale, bias, sumOut, out, context);
    }
  }
  // Anything else: the sum first, then its normalisation.
  const Tensor sum = elementwiseBinary(node, "Add", a, b, context);
  // A one-slot output vector makes layerNorm skip the statistics, so this path yields only the
  // result and the sum.
  std::vector<Tensor> normalized(1);
  layerNorm(node, sum, nullptr, false, scale, bias, false, normalized, context);
  out[0] = std::move(normalized[0]);
  if (sumOut) out[1] = sum;
}

// Each (batch, channel) plane of n contiguous elements is normalised on its own with a two-pass
// population variance. Example: a plane {1, 3} gives mean 2, variance 1, inverse about 0.999995,
// and outputs about -1 and 1 before the channel's scale and bias.
void kernelInstanceNormalization(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& x = input(node, in, 0);
  const Tensor& scale = input(node, in, 1);
  const Tensor& bias = input(node, in, 2);
  if (x.type != ElementType::f32) fail(node, "only float is supported");
  if (x.rank() < 2) fail(node, "input must be [N, C, ...]");
  const std::int64_t batch = x.shape[0], channels = x.shape[1], n = product(x.shape, 2, x.shape.size());
  if (scale.count != channels || bias.count != channels || scale.type != ElementType::f32 ||
      bias.type != ElementType::f32)
    fail(node, "scale and bias need one float per channel");
  const double epsilon = node.attrFloat("epsilon", 1e-5f);
  Tensor y = Tensor::allocate(ElementType::f32, x.shape);
  for (std::int64_t b = 0; b < batch; ++b)
    for (std::int64_t c = 0; c < channels; ++c) {
      const float* px = x.as<float>() + (b * channels + c) * n;
      float* py = y.as<float>() + (b * channels + c) * n;
      double sum = 0, sq = 0;
      for (std::int64_t i = 0; i < n; ++i) sum += px[i];
      // An empty plane gets mean 0 and variance 0 instead of dividing by zero.
      const double m = n ? sum / static_cast<double>(n) : 0;
      for (std::int64_t i = 0; i < n; ++i) sq += (px[i] - m) * (px[i] - m);
      const double inv = 1.0 / std::sqrt((n ? sq / static_cast<double>(n) : 0) + epsilon);
      for (std::int64_t i = 0; i < n; ++i)
        py[i] = static_cast<float>((px[i] - m) * inv * scale.as<float>()[c] + bias.as<float>()[c]);
    }
  out[0] = std::move(y);
}

}  // namespace platform::ml::internal
