// Resize with nearest, (multi-)linear and cubic modes and every coordinate mapping.

#include <algorithm>
#include <cmath>

#include "platform/ml/internal/Kernels.h"

namespace platform::ml::internal {

namespace {

// The source coordinate of output coordinate `o` along one axis.
// `outLen` is the output length; align_corners uses the unrounded length in * scale.
double sourceCoordinate(const std::string& mode, double o, double scale, std::int64_t inLen, std::int64_t outLen) {
  // Example scale 2: o = 0 maps to -0.25 and o = 3 to 1.25. Out-of-range values are clamped or
  // turned into edge taps by the caller.
  if (mode == "half_pixel") return (o + 0.5) / scale - 0.5;
  // A single output element maps to source 0.
  if (mode == "pytorch_half_pixel") return outLen > 1 ? (o + 0.5) / scale - 0.5 : 0.0;
  if (mode == "align_corners") {
    const double exact = scale * static_cast<double>(inLen);
    // Output 0 maps to 0 and output exact - 1 maps to in - 1. Example in 4, scale 2: o = 7 maps to
    // 7*3/7 = 3. When in * scale is 1, the result is 0, which avoids dividing by zero.
    return exact != 1 ? o * static_cast<double>(inLen - 1) / (exact - 1) : 0.0;
  }
  if (mode == "half_pixel_symmetric") {
    const double adjustment = static_cast<double>(outLen) / (scale * static_cast<double>(inLen));
    const double center = static_cast<double>(inLen) / 2;
    const double offset = center * (1 - adjustment);
    return offset + (o + 0.5) / scale - 0.5;
  }
  // Any mode not matched above falls through to this mapping.
  return o / scale;  // asymmetric
}

std::int64_t nearest(const std::string& mode, double x) {
  if (mode == "floor") return static_cast<std::int64_t>(std::floor(x));
  if (mode == "ceil") return static_cast<std::int64_t>(std::ceil(x));
  const double f = std::floor(x);
  // Exact halves follow the mode: 2.5 gives 3 under round_prefer_ceil and 2 otherwise. Other
  // values round to the nearest integer, e.g. 2.6 gives 3.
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
  // From opset 11, input 1 is the roi, so scales move to input 2 and sizes appear at input 3.
  const std::size_t scalesIndex = node.opset < 11 ? 1 : 2;
  // An empty scales tensor counts as absent.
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
      // Scale is size / input length, e.g. 7 / 5 = 1.4. For an empty input dimension, the scale is
      // taken as 1.
      scales[d] = x.shape[d] ? static_cast<double>(sizes[d]) / static_cast<double>(x.shape[d]) : 1.0;
    }
  } else {
    if (scales.size() != rank) fail(node, "scales needs one value per dimension");
    for (std::size_t d = 0; d < rank; ++d) {
      // The negated test also rejects NaN.
      if (!(scales[d] > 0) || scales[d] > 1e6) fail(node, "scales must be positive");
      // The output length rounds down: 5 * 1.5 = 7.5 gives 7.
      shape[d] = static_cast<std::int64_t>(std::floor(static_cast<double>(x.shape[d]) * scales[d]));
    }
  }
  const std::string mode = node.attrString("mode", "nearest");
  if (mode != "nearest" && mode != "linear" && mode != "cubic") fail(node, "mode '" + mode + "' is not supported");
  // Linear and cubic interpolation blend up to 2^rank or 4^rank neighbours per element.
  if (mode != "nearest" && rank > 8) fail(node, "interpolating more than 8 dimensions is not supported");
  const std::string coords =
      node.opset < 11 ? "asymmetric" : node.attrString("coordinate_transformation_mode", "half_pixel");
  const std::string nearestMode = node.opset < 11 ? "floor" : node.attrString("nearest_mode", "round_prefer_floor");
  Tensor y = Tensor::allocate(x.type, shape);
  // An empty output is returned before the input is checked, so resizing to zero elements always
  // succeeds.
  if (y.count == 0) {
    out[0] = std::move(y);
    return;
  }
  if (x.count == 0) fail(node, "cannot resize an empty tensor to a non-empty one");
  const auto strides = contiguousStrides(x.shape);
  // Per axis and output coordinate: the source indices read and their weights (zero
  // weights dropped), or none when the coordinate lies outside a crop (extrapolated).
  struct Tap {
    std::int64_t index;
    double weight;
  };
  const double a = node.attrFloat("cubic_coeff_a", -0.75f);
  const bool excludeOutside = node.attrInt("exclude_outside", 0) != 0;
  const double extrapolation = node.attrFloat("extrapolation_value", 0.0f);
  std::vector<double> roi;
  if (coords == "tf_crop_and_resize") {
    // The roi lists every start and then every end, so axis d reads roi[d] and roi[d + rank].
    if (!hasInput(in, 1) || in[1]->count != static_cast<std::int64_t>(2 * rank))
      fail(node, "tf_crop_and_resize needs a roi of two values per dimension");
    for (std::int64_t i = 0; i < in[1]->count; ++i) roi.push_back(loadAsDouble(in[1]->data, in[1]->type, i));
  }
  std::vector<std::vector<std::vector<Tap>>> taps(rank);
  std::vector<std::vector<bool>> outside(rank);
  for (std::size_t d = 0; d < rank; ++d) {
    const std::int64_t last = x.shape[d] - 1;
    for (std::int64_t o = 0; o < shape[d]; ++o) {
      double s;
      if (!roi.empty()) {
        const double start = roi[d], end = roi[d + rank], exact = scales[d] * static_cast<double>(x.shape[d]);
        // The crop is mapped onto the output like align_corners. Example start 0, end 1, last 3,
        // exact 8: o = 7 maps to 7*3/7 = 3. A single output element samples the centre of the
        // crop.
        s = exact > 1 ? start * static_cast<double>(last) +
                            static_cast<double>(o) * (end - start) * static_cast<double>(last) / (exact - 1)
                      : 0.5 * (start + end) * static_cast<double>(last);
      } else {
        s = sourceCoordinate(coords, static_cast<double>(o), scales[d], x.shape[d], shape[d]);
      }
      // Only crop mode marks coordinates outside the input; other modes clamp instead.
      outside[d].push_back(!roi.empty() && (s < 0 || s > static_cast<double>(last)));
      std::vector<Tap> t;
      if (mode == "nearest") {
        t.push_back({std::clamp<std::int64_t>(nearest(nearestMode, s), 0, last), 1.0});
      } else if (mode == "linear") {
        // Example s = 1.25 gives taps (1, 0.75) and (2, 0.25). At the last index, w is 0 and the
        // duplicate tap is dropped below.
        const double c = std::clamp(s, 0.0, static_cast<double>(last));
        const auto i0 = static_cast<std::int64_t>(std::floor(c));
        const double w = c - static_cast<double>(i0);
        t.push_back({i0, 1 - w});
        t.push_back({std::min(i0 + 1, last), w});
      } else {  // cubic: four neighbours, edges repeated (or left out with exclude_outside)
        const double f = std::floor(s), r = s - f;
        const auto i0 = static_cast<std::int64_t>(f);
        const double d0 = 1 + r, d1 = r, d2 = 1 - r, d3 = 2 - r;
        // Cubic kernel weights for neighbours at distances 1 + r, r, 1 - r and 2 - r. At r = 0
        // they are 0, 1, 0, 0, so only the centre tap survives.
        const double w[4] = {((a * d0 - 5 * a) * d0 + 8 * a) * d0 - 4 * a, ((a + 2) * d1 - (a + 3)) * d1 * d1 + 1,
                             ((a + 2) * d2 - (a + 3)) * d2 * d2 + 1, ((a * d3 - 5 * a) * d3 + 8 * a) * d3 - 4 * a};
        double sum = 0;
        for (int k = 0; k < 4; ++k) {
          const std::int64_t i = i0 - 1 + k;
          // exclude_outside drops out-of-range neighbours and rescales the rest to sum to 1.
          // Otherwise, clamping repeats the edge value.
          if (excludeOutside && (i < 0 || i > last)) continue;
          t.push_back({std::clamp<std::int64_t>(i, 0, last), w[k]});
          sum += w[k];
        }
        if (excludeOutside && sum != 0)
          for (auto& tap : t) tap.weight /= sum;
      }
      // Zero weights are removed so the combination loop below visits fewer taps.
      std::erase_if(t, [](const Tap& tap) { return tap.weight == 0; });
      taps[d].push_back(std::move(t));
    }
  }
  // index walks over output coordinates; pick walks over one tap choice per axis.
  std::vector<std::int64_t> index(rank, 0), pick(rank, 0);
  for (std::int64_t o = 0; o < y.count; ++o) {
    bool extrapolate = false;
    // If any axis lies outside the crop, the whole element takes extrapolation_value.
    for (std::size_t d = 0; d < rank; ++d) extrapolate = extrapolate || outside[d][static_cast<std::size_t>(index[d])];
    double v = 0;
    if (extrapolate) {
      v = extrapolation;
    } else {
      // Every combination of one tap per axis.
      std::fill(pick.begin(), pick.end(), 0);
      bool empty = false;
      // If any axis has no taps left, nothing is summed and the element stays 0.
      for (std::size_t d = 0; d < rank; ++d) empty = empty || taps[d][static_cast<std::size_t>(index[d])].empty();
      // Every combination is visited odometer-style: 2-D linear visits 4 and 3-D cubic up to 64.
      // The loop ends when every axis has wrapped, which leaves d at 0.
      while (!empty) {
        double w = 1;
        std::int64_t at = 0;
        for (std::size_t d = 0; d < rank; ++d) {
          const Tap& tap = taps[d][static_cast<std::size_t>(index[d])][static_cast<std::size_t>(pick[d])];
          w *= tap.weight;
          at += tap.index * strides[d];
        }
        v += w * loadAsDouble(x.data, x.type, at);
        std::size_t d = rank;
        for (; d > 0; --d) {
          const auto count = static_cast<std::int64_t>(taps[d - 1][static_cast<std::size_t>(index[d - 1])].size());
          if (++pick[d - 1] < count) break;
          pick[d - 1] = 0;
        }
        if (d == 0) break;
      }
    }
    // The sum is accumulated in double and converted to y's element type on store.
    storeFromDouble(y.data, y.type, o, v);
    for (std::size_t d = rank; d > 0; --d) {
      if (++index[d - 1] < shape[d - 1]) break;
      index[d - 1] = 0;
    }
  }
  out[0] = std::move(y);
}

}  // namespace platform::ml::internal
