// LayerNormalization and InstanceNormalization (float; statistics in double).

#include <cmath>

#include "platform/ml/internal/Kernels.h"

namespace platform::ml::internal {

void kernelLayerNormalization(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& x = input(node, in, 0);
  const Tensor& scale = input(node, in, 1);
  if (x.type != ElementType::f32 || scale.type != ElementType::f32) fail(node, "only float is supported");
  const std::int64_t rank = x.rank();
  std::int64_t axis = node.attrInt("axis", -1);
  if (axis < -rank || axis >= rank) fail(node, "axis outside the tensor");  // [-r, r-1]; r itself normalises nothing
  if (axis < 0) axis += rank;
  const auto a = static_cast<std::size_t>(axis);
  const std::int64_t outer = product(x.shape, 0, a), n = product(x.shape, a, x.shape.size());
  const std::vector<std::int64_t> normShape(x.shape.begin() + axis, x.shape.end());
  auto expand = [&](const Tensor& t, const char* what) {
    if (t.type != ElementType::f32) fail(node, std::string(what) + " must be float");
    if (broadcastShapes(node, t.shape, normShape) != normShape)
      fail(node, std::string(what) + " " + shapeString(t.shape) + " does not broadcast to " + shapeString(normShape));
    Tensor e = Tensor::allocate(ElementType::f32, normShape);
    copyStrided(t.data, t.type, broadcastStrides(t.shape, normShape), e.data, e.type, contiguousStrides(normShape),
                normShape);
    return e;
  };
  const Tensor s = expand(scale, "scale");
  const bool hasBias = hasInput(in, 2);
  const Tensor b = hasBias ? expand(*in[2], "bias") : Tensor{};
  const double epsilon = node.attrFloat("epsilon", 1e-5f);
  Tensor y = Tensor::allocate(ElementType::f32, x.shape);
  std::vector<std::int64_t> statShape(x.shape.begin(), x.shape.begin() + axis);
  statShape.resize(x.shape.size(), 1);
  Tensor mean = Tensor::allocate(ElementType::f32, statShape), invStd = Tensor::allocate(ElementType::f32, statShape);
  for (std::int64_t o = 0; o < outer; ++o) {
    const float* px = x.as<float>() + o * n;
    double sum = 0, sq = 0;
    for (std::int64_t i = 0; i < n; ++i) sum += px[i];
    const double m = n ? sum / static_cast<double>(n) : 0;
    for (std::int64_t i = 0; i < n; ++i) sq += (px[i] - m) * (px[i] - m);
    const double inv = 1.0 / std::sqrt((n ? sq / static_cast<double>(n) : 0) + epsilon);
    float* py = y.as<float>() + o * n;
    for (std::int64_t i = 0; i < n; ++i)
      py[i] = static_cast<float>((px[i] - m) * inv * s.as<float>()[i] + (hasBias ? b.as<float>()[i] : 0.0f));
    mean.as<float>()[o] = static_cast<float>(m);
    invStd.as<float>()[o] = static_cast<float>(inv);
  }
  out[0] = std::move(y);
  if (out.size() > 1) out[1] = std::move(mean);
  if (out.size() > 2) out[2] = std::move(invStd);
}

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
      const double m = n ? sum / static_cast<double>(n) : 0;
      for (std::int64_t i = 0; i < n; ++i) sq += (px[i] - m) * (px[i] - m);
      const double inv = 1.0 / std::sqrt((n ? sq / static_cast<double>(n) : 0) + epsilon);
      for (std::int64_t i = 0; i < n; ++i)
        py[i] = static_cast<float>((px[i] - m) * inv * scale.as<float>()[c] + bias.as<float>()[c]);
    }
  out[0] = std::move(y);
}

}  // namespace platform::ml::internal
