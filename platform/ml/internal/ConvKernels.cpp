// Convolutions over one or two spatial dimensions (a 1-D convolution is a 2-D one of
// height 1): im2col per group and image, then one matrix product (split across the
// prediction's threads when large).
// ConvTranspose is the adjoint: a product into columns, then col2im.

#include <algorithm>
#include <cstring>

#include "platform/ml/internal/Kernels.h"
#include "platform/ml/internal/PreparedProducts.h"

#include <cblas.h>

namespace platform::ml::internal {

namespace {

using Geometry = ConvGeometry;

// Runs float convolutions over one or two spatial axes, and their transposes, with a 1-D axis
// stored in the width fields of the geometry. convGeometry checks the shapes and the group against
// the weights. readSpatial turns strides, dilations and explicit or auto_pad padding into a
// ConvGeometry, from which the output extent follows. kernelConv unrolls each group of each image
// into a column matrix with im2col, or reads the input as it is for a plain 1x1 kernel, multiplies
// the group's weights by it, and then adds the bias. kernelConvTranspose multiplies the transposed
// weights by the input into the same column layout and scatters the result into a zeroed output
// with col2im, so im2col and col2im must agree on the index mapping.
std::vector<std::int64_t> attrOr(const Node& node, const char* key, std::size_t n, std::int64_t fallback) {
  if (const auto* a = node.attrInts(key)) return *a;
  return std::vector<std::int64_t>(n, fallback);
}

// Reads strides, dilations, pads and auto_pad for `spatial` dims (1 or 2), filling the
// 2-D geometry (a 1-D axis is the width).
void readSpatial(const Node& node, std::size_t spatial, const std::vector<std::int64_t>& in,
                 const std::vector<std::int64_t>& kernel, bool transpose, Geometry& g,
                 std::vector<std::int64_t>& padsOut) {
  // Absent attributes take the fallback, while present ones are checked for length just below, so
  // a list of the wrong length fails instead of being indexed past its end.
  const auto strides = attrOr(node, "strides", spatial, 1);
  const auto dilations = attrOr(node, "dilations", spatial, 1);
  auto pads = attrOr(node, "pads", 2 * spatial, 0);
  if (strides.size() != spatial || dilations.size() != spatial || pads.size() != 2 * spatial)
    fail(node, "strides, dilations or pads do not match the spatial rank");
  for (std::size_t i = 0; i < spatial; ++i) {
    if (strides[i] <= 0 || dilations[i] <= 0) fail(node, "strides and dilations must be positive");
    if (pads[i] < 0 || pads[i + spatial] < 0) fail(node, "pads must not be negative");
  }
  const std::string autoPad = node.attrString("auto_pad", "NOTSET");
  if (autoPad == "SAME_UPPER" || autoPad == "SAME_LOWER") {
    for (std::size_t i = 0; i < spatial; ++i) {
      // extent is the span a dilated kernel covers: k=3 with d=2 gives 5.
      const std::int64_t extent = (kernel[i] - 1) * dilations[i] + 1;
      std::int64_t total;
      if (!transpose) {
        // Forward SAME padding aims at ceil(in/stride) outputs, and total is the padding needed to
        // reach them: in=4, k=3, s=2, d=1 gives out=2 and total=(2-1)*2+3-4=1.
        const std::int64_t out = (in[i] + strides[i] - 1) / strides[i];
        total = std::max<std::int64_t>(0, (out - 1) * strides[i] + extent - in[i]);
      } else {
        // For the transpose this reduces to extent - stride: k=3, s=2 gives total=1.
        total = std::max<std::int64_t>(0, strides[i] * (in[i] - 1) + extent - in[i] * strides[i]);
      }
      // Odd totals split unevenly: total=1 gives small=0 and large=1, so SAME_UPPER pads 0 at the
      // start and 1 at the end, and SAME_LOWER the reverse.
      const std::int64_t small = total / 2, large = total - small;
      pads[i] = autoPad == "SAME_UPPER" ? small : large;
      pads[i + spatial] = autoPad == "SAME_UPPER" ? large : small;
    }
  } else if (autoPad == "VALID") {
    std::fill(pads.begin(), pads.end(), 0);
  } else if (autoPad != "NOTSET") {
    fail(node, "auto_pad '" + autoPad + "'");
  }
  // Callers also get the resolved pads. kernelConvTranspose overwrites them when output_shape is
  // given.
  padsOut = pads;
  // In the 1-D case only the width fields are written, and the height fields keep what the
  // caller's Geometry held.
  if (spatial == 1) {
    g.inW = in[0];
    g.kW = kernel[0];
    g.strideW = strides[0];
    g.dilW = dilations[0];
    g.padLeft = pads[0];
    g.padRight = pads[1];
  } else {
    g.inH = in[0];
    g.inW = in[1];
    g.kH = kernel[0];
    g.kW = kernel[1];
    g.strideH = strides[0];
    g.strideW = strides[1];
    g.dilH = dilations[0];
    g.dilW = dilations[1];
    g.padTop = pads[0];
    g.padLeft = pads[1];
    g.padBottom = pads[2];
    g.padRight = pads[3];
  }
}

// col[(c*kH + i)*kW + j][oy*outW + ox] = x[c][oy*sH - pT + i*dH][ox*sW - pL + j*dW] (0 outside).
void im2col(const float* x, std::int64_t channels, const Geometry& g, float* col) {
  // Each row of col holds one (channel, kernel tap) pair across all outH*outW output positions, so
  // the caller must size col to channels*kH*kW*outSize.
  const std::int64_t outSize = g.outH * g.outW;
  for (std::int64_t c = 0; c < channels; ++c)
    for (std::int64_t i = 0; i < g.kH; ++i)
      for (std::int64_t j = 0; j < g.kW; ++j) {
        float* row = col + ((c * g.kH + i) * g.kW + j) * outSize;
        for (std::int64_t oy = 0; oy < g.outH; ++oy) {
          const std::int64_t y = oy * g.strideH - g.padTop + i * g.dilH;
          float* dst = row + oy * g.outW;
          // The whole output row lies outside the input vertically, so it is zeroed at once rather
          // than pixel by pixel.
          if (y < 0 || y >= g.inH) {
            std::fill(dst, dst + g.outW, 0.0f);
            continue;
          }
          const float* src = x + (c * g.inH + y) * g.inW;
          for (std::int64_t ox = 0; ox < g.outW; ++ox) {
            const std::int64_t xx = ox * g.strideW - g.padLeft + j * g.dilW;
            dst[ox] = xx >= 0 && xx < g.inW ? src[xx] : 0.0f;
          }
        }
      }
}

// The adjoint of im2col: adds columns back into the image.
void col2im(const float* col, std::int64_t channels, const Geometry& g, float* x) {
  // Here g.in* is the output image and g.out* the input grid of the transposed conv.
  const std::int64_t gridSize = g.outH * g.outW;
  // Accumulates with += because several taps can land on one pixel when the kernel spans more than
  // the stride, so x must be zero-filled, or hold what should be added to, before the call.
  for (std::int64_t c = 0; c < channels; ++c)
    for (std::int64_t i = 0; i < g.kH; ++i)
      for (std::int64_t j = 0; j < g.kW; ++j) {
        const float* row = col + ((c * g.kH + i) * g.kW + j) * gridSize;
        for (std::int64_t oy = 0; oy < g.outH; ++oy) {
          const std::int64_t y = oy * g.strideH - g.padTop + i * g.dilH;
          if (y < 0 || y >= g.inH) continue;
          for (std::int64_t ox = 0; ox < g.outW; ++ox) {
            const std::int64_t xx = ox * g.strideW - g.padLeft + j * g.dilW;
            if (xx >= 0 && xx < g.inW) x[(c * g.inH + y) * g.inW + xx] += row[oy * g.outW + ox];
          }
        }
      }
}

// BLAS takes int dimensions, so values above INT32_MAX stop the node instead of wrapping in the
// cast.
int blasInt(const Node& node, std::int64_t v) {
  if (v > INT32_MAX) fail(node, "dimension too large");
  return static_cast<int>(v);
}

}  // namespace

// Weights are laid out [outChannels, inChannels/group, kernel...], so ws[1] must equal the
// per-group input channel count: 8 input channels with group 2 need weights [M, 4, kH, kW] with M
// divisible by 2.
ConvGeometry convGeometry(const Node& node, const Tensor& x, std::span<const std::int64_t> weightShape) {
  const std::vector<std::int64_t> ws(weightShape.begin(), weightShape.end());
  if (x.rank() < 3 || x.rank() > 4 || static_cast<std::int64_t>(ws.size()) != x.rank())
    fail(node, "1-D or 2-D convolutions only");
  const std::size_t spatial = x.shape.size() - 2;
  Geometry g;
  g.spatial = static_cast<int>(spatial);
  g.batch = x.shape[0];
  g.inChannels = x.shape[1];
  g.outChannels = ws[0];
  g.group = node.attrInt("group", 1);
  if (g.group <= 0 || g.inChannels % g.group != 0 || g.outChannels % g.group != 0 || ws[1] != g.inChannels / g.group)
    fail(node, "channels " + std::to_string(g.inChannels) + " and weights " + shapeString(ws) + " do not fit group " +
                   std::to_string(g.group));
  std::vector<std::int64_t> kernel(ws.begin() + 2, ws.end());
  // kernel_shape is optional and only checked; the weights decide the kernel.
  if (const auto* ks = node.attrInts("kernel_shape"))
    if (*ks != kernel) fail(node, "kernel_shape disagrees with the weights");
  std::vector<std::int64_t> pads;
  readSpatial(node, spatial, {x.shape.begin() + 2, x.shape.end()}, kernel, false, g, pads);
  // Per axis, out = floor((in + padBegin + padEnd - extent) / stride) + 1: in=5, pads 1 and 1,
  // k=3, d=1, s=2 give (5+2-3)/2+1 = 3.
  g.outH = (g.inH + g.padTop + g.padBottom - ((g.kH - 1) * g.dilH + 1)) / g.strideH + 1;
  g.outW = (g.inW + g.padLeft + g.padRight - ((g.kW - 1) * g.dilW + 1)) / g.strideW + 1;
  if (g.outH <= 0 || g.outW <= 0) fail(node, "the kernel is larger than the padded input");
  return g;
}

void kernelConv(const Node& node, Inputs in, Outputs& out, RunContext& context) {
  const Tensor& x = input(node, in, 0);
  const Tensor& w = input(node, in, 1);
  if (x.type != ElementType::f32 || w.type != ElementType::f32) fail(node, "only float convolutions are supported");
  const Geometry g = convGeometry(node, x, w.shape);
  const std::size_t spatial = static_cast<std::size_t>(g.spatial);
  const Tensor* bias = hasInput(in, 2) ? in[2] : nullptr;
  if (bias && (bias->type != ElementType::f32 || bias->count != g.outChannels))
    fail(node, "bias must hold one float per output channel");

  std::vector<std::int64_t> shape{g.batch, g.outChannels};
  if (spatial == 2) shape.push_back(g.outH);
  shape.push_back(g.outW);
  Tensor y = Tensor::allocate(ElementType::f32, shape);
  // cg and mg are the input and output channels per group. kSize is the inner dimension of the
  // product: one col row per input channel and kernel tap.
  const std::int64_t cg = g.inChannels / g.group, mg = g.outChannels / g.group;
  const std::int64_t kSize = cg * g.kH * g.kW, outSize = g.outH * g.outW;
  // A 1x1 kernel with unit stride and no padding reads the input as it is.
  const bool direct = g.kH == 1 && g.kW == 1 && g.strideH == 1 && g.strideW == 1 && g.padTop == 0 && g.padLeft == 0 &&
                      g.padBottom == 0 && g.padRight == 0;
  // col is reused for every image and group. In the direct case it stays empty, because dilation
  // is moot for a single tap, outSize equals inH*inW, and the group's input slice already has the
  // [cg, outSize] layout im2col would build.
  std::vector<float> col(direct ? 0 : static_cast<std::size_t>(kSize * outSize));
  for (std::int64_t n = 0; n < g.batch; ++n)
    for (std::int64_t gi = 0; gi < g.group; ++gi) {
      // Group gi reads input channels gi*cg up to gi*cg+cg-1 of image n.
      const float* xg = x.as<float>() + (n * g.inChannels + gi * cg) * g.inH * g.inW;
      const float* b = xg;
      if (!direct) {
        im2col(xg, cg, g, col.data());
        b = col.data();
      }
      float* yg = y.as<float>() + (n * g.outChannels + gi * mg) * outSize;
      // Group gi owns output channels gi*mg onward, each weight row kSize long, giving an mg x
      // kSize matrix.
      const float* wg = w.as<float>() + gi * mg * kSize;
      // Zero-sized products are kept away from BLAS.
      if (kSize == 0 || mg == 0) {
        std::fill(yg, yg + mg * outSize, 0.0f);  // no input channels: only the bias remains
      } else if (outSize == 1) {
        cblas_sgemv(CblasRowMajor, CblasNoTrans, blasInt(node, mg), blasInt(node, kSize), 1.0f, wg,
                    blasInt(node, kSize), b, 1, 0.0f, yg, 1);
      } else {
        // Yg[mg x outSize] = Wg[mg x kSize] * col[kSize x outSize], all row-major with leading
        // dimensions equal to row lengths. beta 0 keeps the output's earlier contents from being
        // read.
        sgemm(context, false, false, blasInt(node, mg), blasInt(node, outSize), blasInt(node, kSize), 1.0f, wg,
              blasInt(node, kSize), b, blasInt(node, outSize), 0.0f, yg, blasInt(node, outSize));
      }
      // The bias is added after the product, one constant per output channel over all its
      // positions.
      if (bias)
        for (std::int64_t m = 0; m < mg; ++m) {
          const float bv = bias->as<float>()[gi * mg + m];
          for (std::int64_t k = 0; k < outSize; ++k) yg[m * outSize + k] += bv;
        }
    }
  out[0] = std::move(y);
}

// Weights here are [inChannels, outChannels/group, kernel...], so w.shape[0] must equal the input
// channels and the output channel count is w.shape[1]*group. The kernel_shape attribute is not
// consulted.
void kernelConvTranspose(const Node& node, Inputs in, Outputs& out, RunContext& context) {
  const Tensor& x = input(node, in, 0);
  const Tensor& w = input(node, in, 1);
  if (x.type != ElementType::f32 || w.type != ElementType::f32) fail(node, "only float convolutions are supported");
  if (x.rank() < 3 || x.rank() > 4 || w.rank() != x.rank()) fail(node, "1-D or 2-D convolutions only");
  const std::size_t spatial = x.shape.size() - 2;
  const std::int64_t group = node.attrInt("group", 1);
  const std::int64_t inChannels = x.shape[1];
  if (group <= 0 || w.shape[0] != inChannels || inChannels % group != 0) fail(node, "weights do not fit the input");
  const std::int64_t cg = inChannels / group, mg = w.shape[1], outChannels = mg * group;
  std::vector<std::int64_t> kernel(w.shape.begin() + 2, w.shape.end());
  const std::vector<std::int64_t> inDims(x.shape.begin() + 2, x.shape.end());
  Geometry g;
  std::vector<std::int64_t> pads;
  // transpose=true makes auto_pad SAME split extent - stride instead of the forward total.
  readSpatial(node, spatial, inDims, kernel, true, g, pads);
  const auto outputPadding = attrOr(node, "output_padding", spatial, 0);
  if (outputPadding.size() != spatial) fail(node, "output_padding does not match the spatial rank");
  // Output size: stride * (in - 1) + output_padding + ((k - 1) * d + 1) - pads.
  std::vector<std::int64_t> outDims(spatial);
  // These are read again for the size formula; readSpatial has already rejected non-positive
  // values.
  const auto strides = attrOr(node, "strides", spatial, 1);
  const auto dilations = attrOr(node, "dilations", spatial, 1);
  // A given output_shape (spatial dims, or with batch and channels before them) sets
  // the padding: what the full output exceeds it by is cut, SAME_UPPER cutting more at
  // the start; a negative amount extends the output with zeros at the end.
  const auto* outputShape = node.attrInts("output_shape");
  if (outputShape && outputShape->size() != spatial && outputShape->size() != spatial + 2)
    fail(node, "output_shape does not match the spatial rank");
  for (std::size_t i = 0; i < spatial; ++i) {
    if (outputPadding[i] < 0 || outputPadding[i] >= std::max(strides[i], dilations[i]))
      fail(node, "output_padding must be below the stride or dilation");
    // For in=3, s=2, op=1, k=3, d=1: full = 2*2+1+2+1 = 8, the extent before any cropping.
    const std::int64_t full = strides[i] * (inDims[i] - 1) + outputPadding[i] + (kernel[i] - 1) * dilations[i] + 1;
    if (outputShape) {
      // The spatial entries are the last `spatial` ones, so both accepted lengths index the same
      // way.
      const std::int64_t wanted = (*outputShape)[outputShape->size() - spatial + i];
      if (wanted <= 0 || wanted > full + strides[i] * (inDims[i] + 1))
        fail(node, "output_shape " + shapeString(*outputShape) + " does not fit the input");
      // For full=8 and wanted=5: total=3 and half=1, so SAME_UPPER gives begin 2 and end 1,
      // anything else begin 1 and end 2, and outDims becomes 8-3 = 5.
      const std::int64_t total = full - wanted;
      const std::int64_t half = total / 2;
      const bool upper = node.attrString("auto_pad", "NOTSET") == "SAME_UPPER";
      pads[i] = upper ? total - half : half;
      pads[i + spatial] = upper ? half : total - half;
    }
    outDims[i] = full - pads[i] - pads[i + spatial];
    if (outDims[i] <= 0) fail(node, "the output would be empty");
  }
  // Only the pads reach g here; kernel sizes, strides and dilations were set by readSpatial.
  if (spatial == 1) {
    g.padLeft = pads[0];
    g.padRight = pads[1];
  } else {
    g.padTop = pads[0];
    g.padLeft = pads[1];
    g.padBottom = pads[2];
    g.padRight = pads[3];
  }
  // In col2im terms the output image is the "input" and the input grid the "output".
  Geometry t = g;
  // For 1-D both heights are 1, so col2im's row loop runs once per tap.
  t.inH = spatial == 2 ? outDims[0] : 1;
  t.inW = outDims[spatial - 1];
  t.outH = spatial == 2 ? inDims[0] : 1;
  t.outW = inDims[spatial - 1];
  // col has kSize rows, one per output channel of the group and kernel tap, each spanning gridSize
  // input positions.
  const std::int64_t gridSize = t.outH * t.outW, imageSize = t.inH * t.inW, kSize = mg * t.kH * t.kW;
  const Tensor* bias = hasInput(in, 2) ? in[2] : nullptr;
  if (bias && (bias->type != ElementType::f32 || bias->count != outChannels))
    fail(node, "bias must hold one float per output channel");
  std::vector<std::int64_t> shape{x.shape[0], outChannels};
  shape.insert(shape.end(), outDims.begin(), outDims.end());
  // The output starts at zero because col2im accumulates into it, so positions that no tap reaches
  // keep only the bias.
  Tensor y = Tensor::zeros(ElementType::f32, shape);
  std::vector<float> col(static_cast<std::size_t>(kSize * gridSize));
  for (std::int64_t n = 0; n < x.shape[0]; ++n)
    for (std::int64_t gi = 0; gi < group; ++gi) {
      // col[kSize, grid] = W_g^T [kSize, cg] x X_g [cg, grid]
      const float* xg = x.as<float>() + (n * inChannels + gi * cg) * gridSize;
      // Group gi's weights are cg rows of kSize (one per input channel), which the transposed
      // product reads as kSize x cg.
      const float* wg = w.as<float>() + gi * cg * kSize;
      float* yg = y.as<float>() + (n * outChannels + gi * mg) * imageSize;
      // Skipping the product for empty sizes leaves the zeros, so such groups output only the
      // bias.
      if (kSize > 0 && gridSize > 0 && cg > 0) {
        sgemm(context, true, false, blasInt(node, kSize), blasInt(node, gridSize), blasInt(node, cg), 1.0f, wg,
              blasInt(node, kSize), xg, blasInt(node, gridSize), 0.0f, col.data(), blasInt(node, gridSize));
        // Scatters the mg channels' columns into this group's slice of the output.
        col2im(col.data(), mg, t, yg);
      }
      if (bias)
        for (std::int64_t m = 0; m < mg; ++m) {
          const float bv = bias->as<float>()[gi * mg + m];
          for (std::int64_t k = 0; k < imageSize; ++k) yg[m * imageSize + k] += bv;
        }
    }
  out[0] = std::move(y);
}

}  // namespace platform::ml::internal
