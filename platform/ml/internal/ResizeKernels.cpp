// Resize with nearest and (multi-)linear modes and the common coordinate mappings.

#include <algorithm>
#include <cmath>

#include "platform/ml/internal/Kernels.h"

namespace platform::ml::internal {

namespace {

// The source coordinate of output coordinate `o` along one axis.
// `outLen` is the output length; align_corners uses the unrounded length in * scale.
double sourceCoordinate(const std::string& mode, double o, double scale, std::int64_t inLen, std::int64_t outLen) {
  if (mode == "half_pixel") return (o + 0.5) / scale - 0.5;
  if (mode == "pytorch_half_pixel") return outLen > 1 ? (o + 0.5) / scale - 0.5 : 0.0;
  if (mode == "align_corners") {
    const double exact = scale * static_cast<double>(inLen);
    return exact != 1 ? o * static_cast<double>(inLen - 1) / (exact - 1) : 0.0;
  }
  if (mode == "half_pixel_symmetric") {
    const double adjustment = static_cast<double>(outLen) / (scale * static_cast<double>(inLen));
    const double center = static_cast<double>(inLen) / 2;
    const double offset = center * (1 - adjustment);
    return offset + (o + 0.5) / scale - 0.5;
  }
  return o / scale;  // asymmetric
}

std::int64_t nearest(const std::string& mode, double x) {
  if (mode == "floor") return static_cast<std::int64_t>(std::floor(x));
  if (mode == "ceil") return static_cast<std::int64_t>(std::ceil(x));
  const double f = std::floor(x);
  if (x - f == 0.5) return static_cast<std::int64_t>(mode == "round_prefer_ceil" ? f + 1 : f);
  return static_cast<std::int64_t>(std::round(x));
}

}  // namespace

void kernelResize(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& x = input(node, in, 0);
  if (!isFloating(x.type)) fail(node, "only float input is supported");
  const std::size_t rank = x.shape.size();
  std::vector<double> scales;
  std::vector<std::int64_t> sizes;
  const std::size_t scalesIndex = node.opset < 11 ? 1 : 2;
  if (hasInput(in, scalesIndex) && in[scalesIndex]->count > 0) {
    const Tensor& s = *in[scalesIndex];
    for (std::int64_t i = 0; i < s.count; ++i) scales.push_back(loadAsDouble(s.data, s.type, i));
  }
  if (node.opset >= 11 && hasInput(in, 3) && in[3]->count > 0) sizes = toInts(*in[3]);
  if (!scales.empty() && !sizes.empty()) fail(node, "scales and sizes are exclusive");
  if (scales.empty() && sizes.empty()) fail(node, "needs scales or sizes");
  std::vector<std::int64_t> shape(rank);
  if (!sizes.empty()) {
    if (sizes.size() != rank) fail(node, "sizes needs one value per dimension");
    scales.resize(rank);
    for (std::size_t d = 0; d < rank; ++d) {
      if (sizes[d] < 0) fail(node, "negative size");
      shape[d] = sizes[d];
      scales[d] = x.shape[d] ? static_cast<double>(sizes[d]) / static_cast<double>(x.shape[d]) : 1.0;
    }
  } else {
    if (scales.size() != rank) fail(node, "scales needs one value per dimension");
    for (std::size_t d = 0; d < rank; ++d) {
      if (!(scales[d] > 0) || scales[d] > 1e6) fail(node, "scales must be positive");
      shape[d] = static_cast<std::int64_t>(std::floor(static_cast<double>(x.shape[d]) * scales[d]));
    }
  }
  const std::string mode = node.attrString("mode", "nearest");
  if (mode != "nearest" && mode != "linear") fail(node, "mode '" + mode + "' is not supported");
  // Linear interpolation blends 2^rank neighbours per element.
  if (mode == "linear" && rank > 8) fail(node, "linear resizing of more than 8 dimensions is not supported");
  const std::string coords =
      node.opset < 11 ? "asymmetric" : node.attrString("coordinate_transformation_mode", "half_pixel");
  if (coords == "tf_crop_and_resize") fail(node, "tf_crop_and_resize is not supported");
  const std::string nearestMode = node.opset < 11 ? "floor" : node.attrString("nearest_mode", "round_prefer_floor");
  Tensor y = Tensor::allocate(x.type, shape);
  if (y.count == 0) {
    out[0] = std::move(y);
    return;
  }
  if (x.count == 0) fail(node, "cannot resize an empty tensor to a non-empty one");
  const auto strides = contiguousStrides(x.shape);
  // Per axis and output coordinate: the two source indices and the weight of the second.
  std::vector<std::vector<std::int64_t>> lo(rank), hi(rank);
  std::vector<std::vector<double>> weight(rank);
  for (std::size_t d = 0; d < rank; ++d) {
    for (std::int64_t o = 0; o < shape[d]; ++o) {
      const double s = sourceCoordinate(coords, static_cast<double>(o), scales[d], x.shape[d], shape[d]);
      const std::int64_t last = x.shape[d] - 1;
      if (mode == "nearest") {
        const std::int64_t i = std::clamp<std::int64_t>(nearest(nearestMode, s), 0, last);
        lo[d].push_back(i);
        hi[d].push_back(i);
        weight[d].push_back(0);
      } else {
        const double c = std::clamp(s, 0.0, static_cast<double>(last));
        const auto i0 = static_cast<std::int64_t>(std::floor(c));
        const std::int64_t i1 = std::min(i0 + 1, last);
        lo[d].push_back(i0);
        hi[d].push_back(i1);
        weight[d].push_back(c - static_cast<double>(i0));
      }
    }
  }
  std::vector<std::int64_t> index(rank, 0);
  const std::size_t corners = mode == "nearest" ? 1 : (std::size_t{1} << rank);
  for (std::int64_t o = 0; o < y.count; ++o) {
    double v = 0;
    for (std::size_t corner = 0; corner < corners; ++corner) {
      double w = 1;
      std::int64_t at = 0;
      for (std::size_t d = 0; d < rank; ++d) {
        const auto i = static_cast<std::size_t>(index[d]);
        const bool upper = (corner >> d) & 1;
        w *= upper ? weight[d][i] : 1 - weight[d][i];
        at += (upper ? hi[d][i] : lo[d][i]) * strides[d];
      }
      if (w != 0) v += w * loadAsDouble(x.data, x.type, at);
    }
    storeFromDouble(y.data, y.type, o, v);
    for (std::size_t d = rank; d > 0; --d) {
      if (++index[d - 1] < shape[d - 1]) break;
      index[d - 1] = 0;
    }
  }
  out[0] = std::move(y);
}

}  // namespace platform::ml::internal
