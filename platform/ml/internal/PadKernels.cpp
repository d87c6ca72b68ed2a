// Pad: constant, reflect and edge modes; negative pads crop.

#include <cstring>

#include "platform/ml/internal/Kernels.h"

namespace platform::ml::internal {

// Negative pads shift the source index inward: a dimension of 5 with pads 2 before and -1 after
// becomes 6, and output index 0 maps to input index -2.
void kernelPad(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& x = input(node, in, 0);
  const auto rank = static_cast<std::size_t>(x.rank());
  std::vector<std::int64_t> pads;
  double constant = 0;
  // Before opset 11, pads and the fill value are attributes; from opset 11 they are inputs 1 and
  // 2.
  if (node.opset < 11) {
    if (const auto* p = node.attrInts("pads")) pads = *p;
    constant = node.attrFloat("value", 0.0f);
  } else {
    const Tensor& p = input(node, in, 1);
    if (p.type != ElementType::i64) fail(node, "pads must be int64");
    pads = toInts(p);
    if (hasInput(in, 2)) {
      const Tensor& c = *in[2];
      if (c.count != 1) fail(node, "constant_value must hold one element");
      if (c.type != x.type) fail(node, "constant_value has another element type");
      constant = loadAsDouble(c.data, c.type, 0);
    }
  }
  if (pads.size() != 2 * rank) fail(node, "pads needs " + std::to_string(2 * rank) + " values");
  const std::string mode = node.attrString("mode", "constant");
  if (mode != "constant" && mode != "reflect" && mode != "edge") fail(node, "mode '" + mode + "'");
  std::vector<std::int64_t> shape(rank);
  for (std::size_t d = 0; d < rank; ++d) {
    shape[d] = x.shape[d] + pads[d] + pads[d + rank];
    if (shape[d] < 0) fail(node, "pads crop more than the tensor holds");
    // Edge and reflect draw their values from the input, so a dimension they must fill cannot be
    // empty.
    if (mode != "constant" && shape[d] > 0 && x.shape[d] == 0) fail(node, "cannot " + mode + "-pad an empty dimension");
    if (mode == "reflect" && (pads[d] >= x.shape[d] || pads[d + rank] >= x.shape[d]) &&
        (pads[d] > 0 || pads[d + rank] > 0))
      fail(node, "reflect pads must be smaller than the dimension");
  }
  Tensor t = Tensor::allocate(x.type, shape);
  const auto inStrides = contiguousStrides(x.shape);
  const std::size_t z = sizeOf(x.type);
  // The fill constant is converted once to x's element type, so each outside element is a plain
  // byte copy.
  alignas(8) unsigned char fill[8];
  storeFromDouble(fill, x.type, 0, constant);
  std::vector<std::int64_t> index(rank, 0);
  // Output elements are visited in row-major order, with `index` advanced like an odometer at the
  // end of each step.
  for (std::int64_t o = 0; o < t.count; ++o) {
    std::int64_t src = 0;
    bool outside = false;
    for (std::size_t d = 0; d < rank; ++d) {
      std::int64_t i = index[d] - pads[d];
      const std::int64_t n = x.shape[d];
      if (i < 0 || i >= n) {
        if (mode == "constant") {
          outside = true;
          break;
        }
        if (mode == "edge") {
          i = i < 0 ? 0 : n - 1;
        } else {  // reflect without repeating the edge
          const std::int64_t period = 2 * (n - 1);
          if (period == 0) {
            i = 0;
          } else {
            // Reflection folds the index into a period of 2(n-1). Example: with n 4 the period is
            // 6, so -1 becomes 5 and then 1, and 4 becomes 2.
            i = ((i % period) + period) % period;
            if (i >= n) i = period - i;
          }
        }
      }
      src += i * inStrides[d];
    }
    char* dst = static_cast<char*>(t.data) + static_cast<std::size_t>(o) * z;
    if (outside) std::memcpy(dst, fill, z);
    else std::memcpy(dst, static_cast<const char*>(x.data) + static_cast<std::size_t>(src) * z, z);
    for (std::size_t d = rank; d > 0; --d) {
      if (++index[d - 1] < shape[d - 1]) break;
      index[d - 1] = 0;
    }
  }
  out[0] = std::move(t);
}

}  // namespace platform::ml::internal
