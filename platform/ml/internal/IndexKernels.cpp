// Kernels that select or place elements by index: Split, CumSum, TopK, ScatterND,
// ScatterElements. Every index is checked before use.

#include <algorithm>
#include <cstring>
#include <numeric>

#include "platform/ml/internal/Kernels.h"

namespace platform::ml::internal {

// Copies consecutive runs of the split axis into each output. The sizes come from the split
// attribute before operator set 13, from the optional second input after it, from num_outputs, or
// from an even division. They must be non-negative and sum to the axis length.
void kernelSplit(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& x = input(node, in, 0);
  if (x.rank() == 0) fail(node, "cannot split a scalar");
  const auto axis = static_cast<std::size_t>(normalizeAxis(node, node.attrInt("axis", 0), x.rank()));
  const std::int64_t dim = x.shape[axis];
  std::vector<std::int64_t> parts;
  if (node.opset < 13) {
    if (const auto* s = node.attrInts("split")) parts = *s;
  } else if (hasInput(in, 1)) {
    if (in[1]->type != ElementType::i64) fail(node, "split must be int64");
    parts = toInts(*in[1]);
  }
  const auto n = static_cast<std::int64_t>(out.size());
  if (parts.empty() && node.attr("num_outputs")) {
    // From operator set 18: parts of ceil(dim / n), the last one smaller.
    const std::int64_t size = (dim + n - 1) / n;
    // For example, dim=5 and n=4 give size 2, so the parts are 2, 2, 1, and then min(2, -1)
    // clamped to 0.
    for (std::int64_t k = 0; k < n; ++k) parts.push_back(std::max<std::int64_t>(0, std::min(size, dim - k * size)));
  } else if (parts.empty()) {
    // Without sizes the axis must divide evenly: 6 into 3 gives 2 each, while 7 into 3 fails.
    if (dim % n != 0) fail(node, "dimension " + std::to_string(dim) + " does not split into " + std::to_string(n));
    parts.assign(static_cast<std::size_t>(n), dim / n);
  }
  // This also catches a split list longer or shorter than the outputs.
  if (static_cast<std::int64_t>(parts.size()) != n) fail(node, "split lists another number of outputs");
  std::int64_t total = 0;
  for (auto p : parts) {
    if (p < 0) fail(node, "negative split");
    total += p;
  }
  if (total != dim) fail(node, "splits add up to " + std::to_string(total) + ", not " + std::to_string(dim));
  const std::int64_t outer = product(x.shape, 0, axis), inner = product(x.shape, axis + 1, x.shape.size());
  const std::size_t z = sizeOf(x.type);
  std::int64_t offset = 0;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    std::vector<std::int64_t> shape = x.shape;
    shape[axis] = parts[k];
    Tensor t = Tensor::allocate(x.type, shape);
    const std::int64_t row = parts[k] * inner;
    // Each outer block copies parts[k]*inner contiguous elements, starting offset*inner into that
    // block. For shape [2,6,3] split [2,4] on axis 1, the second part copies 12 elements from 6
    // and from 24. Empty parts skip the copy.
    for (std::int64_t o = 0; o < outer && row > 0; ++o)
      std::memcpy(static_cast<char*>(t.data) + static_cast<std::size_t>(o * row) * z,
                  static_cast<const char*>(x.data) + static_cast<std::size_t>(o * dim * inner + offset * inner) * z,
                  static_cast<std::size_t>(row) * z);
    offset += parts[k];
    out[k] = std::move(t);
  }
}

// Computes a running sum along the axis for every outer and inner position. Floating types
// accumulate in double and integer types in int64 via intAt, and both are stored through
// storeFromDouble.
void kernelCumSum(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& x = input(node, in, 0);
  const Tensor& axisTensor = input(node, in, 1);
  if (axisTensor.count != 1) fail(node, "axis must be a scalar");
  if (x.rank() == 0) fail(node, "input must have at least one dimension");
  const auto axis = static_cast<std::size_t>(normalizeAxis(node, axisTensor.intAt(0), x.rank()));
  const bool exclusive = node.attrInt("exclusive", 0) != 0, reverse = node.attrInt("reverse", 0) != 0;
  const std::int64_t outer = product(x.shape, 0, axis), n = x.shape[axis],
                     inner = product(x.shape, axis + 1, x.shape.size());
  Tensor y = Tensor::allocate(x.type, x.shape);
  const bool integer = !isFloating(x.type);
  for (std::int64_t o = 0; o < outer; ++o)
    for (std::int64_t i = 0; i < inner; ++i) {
      double acc = 0;
      std::int64_t iacc = 0;
      for (std::int64_t s = 0; s < n; ++s) {
        // For x=[1,2,3] the results are: inclusive [1,3,6], exclusive [0,1,3], reverse [6,5,3],
        // reverse exclusive [5,3,0].
        const std::int64_t k = reverse ? n - 1 - s : s;
        const std::int64_t at = (o * n + k) * inner + i;
        const double v = loadAsDouble(x.data, x.type, at);
        // Exclusive stores the sum before adding the current element; inclusive stores it after.
        if (exclusive) storeFromDouble(y.data, y.type, at, integer ? static_cast<double>(iacc) : acc);
        if (integer) iacc += x.intAt(at);
        else acc += v;
        if (!exclusive) storeFromDouble(y.data, y.type, at, integer ? static_cast<double>(iacc) : acc);
      }
    }
  out[0] = std::move(y);
}

// Sorts the whole axis for each outer and inner position and keeps the first K. K comes from an
// attribute before operator set 10 and from a one-element input after it.
void kernelTopK(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& x = input(node, in, 0);
  std::int64_t k = 0;
  if (node.opset < 10) {
    k = node.attrInt("k", 0);
  } else {
    const Tensor& kt = input(node, in, 1);
    if (kt.count != 1) fail(node, "K must hold one value");
    k = kt.intAt(0);
  }
  if (x.rank() == 0) fail(node, "input must have at least one dimension");
  const auto axis = static_cast<std::size_t>(normalizeAxis(node, node.attrInt("axis", -1), x.rank()));
  const std::int64_t n = x.shape[axis];
  // K equal to 0 yields outputs with a zero-length axis; K above the axis length is refused.
  if (k < 0 || k > n) fail(node, "K = " + std::to_string(k) + " outside 0..." + std::to_string(n));
  const bool largest = node.attrInt("largest", 1) != 0;
  const std::int64_t outer = product(x.shape, 0, axis), inner = product(x.shape, axis + 1, x.shape.size());
  std::vector<std::int64_t> shape = x.shape;
  shape[axis] = k;
  Tensor values = Tensor::allocate(x.type, shape), indices = Tensor::allocate(ElementType::i64, shape);
  std::vector<std::int64_t> order(static_cast<std::size_t>(n));
  std::vector<double> row(static_cast<std::size_t>(n));
  for (std::int64_t o = 0; o < outer; ++o)
    for (std::int64_t i = 0; i < inner; ++i) {
      for (std::int64_t j = 0; j < n; ++j)
        row[static_cast<std::size_t>(j)] = loadAsDouble(x.data, x.type, (o * n + j) * inner + i);
      std::iota(order.begin(), order.end(), 0);
      // Ties keep the lower index first; sorted output (the order is defined either way).
      std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
        const double va = row[static_cast<std::size_t>(a)], vb = row[static_cast<std::size_t>(b)];
        return largest ? va > vb : va < vb;
      });
      for (std::int64_t j = 0; j < k; ++j) {
        // Outputs have k as their axis length, so their positions use k where the input uses n.
        const std::int64_t at = (o * k + j) * inner + i;
        const std::int64_t src = order[static_cast<std::size_t>(j)];
        storeFromDouble(values.data, values.type, at, row[static_cast<std::size_t>(src)]);
        indices.as<std::int64_t>()[at] = src;
      }
    }
  out[0] = std::move(values);
  // The indices output is written only when the node has a second output.
  if (out.size() > 1) out[1] = std::move(indices);
}

namespace {

// dst = src (none), dst + src (add), dst * src (mul), max, min.
void combine(void* data, ElementType type, std::int64_t at, double value, const std::string& reduction) {
  // Values pass through double, the stored element is read only for a reduction, and the final
  // branch serves min.
  if (reduction == "none") return storeFromDouble(data, type, at, value);
  const double old = loadAsDouble(data, type, at);
  if (reduction == "add") return storeFromDouble(data, type, at, old + value);
  if (reduction == "mul") return storeFromDouble(data, type, at, old * value);
  if (reduction == "max") return storeFromDouble(data, type, at, std::max(old, value));
  storeFromDouble(data, type, at, std::min(old, value));
}

// Returns a fresh buffer with the same type and shape; an empty tensor skips the copy.
Tensor copyOf(const Tensor& x) {
  Tensor t = Tensor::allocate(x.type, x.shape);
  if (x.bytes()) std::memcpy(t.data, x.data, x.bytes());
  return t;
}

}  // namespace

// Copies data, then writes each index tuple's slice of updates in tuple order. With reduction none
// a repeated tuple keeps the last update, while the reductions fold every update in.
void kernelScatterND(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& data = input(node, in, 0);
  const Tensor& indices = input(node, in, 1);
  const Tensor& updates = input(node, in, 2);
  if (indices.type != ElementType::i64) fail(node, "indices must be int64");
  if (updates.type != data.type) fail(node, "updates have another element type");
  const std::string reduction = node.attrString("reduction", "none");
  if (indices.rank() == 0) fail(node, "indices must have at least one dimension");
  // k is the tuple length: the last dimension of indices, which must lie between 1 and the data
  // rank.
  const std::int64_t r = data.rank(), k = indices.shape.back();
  if (k < 1 || k > r) fail(node, "index tuples of length " + std::to_string(k) + " for rank " + std::to_string(r));
  // updates shape = indices.shape[:-1] + data.shape[k:]
  std::vector<std::int64_t> expected(indices.shape.begin(), indices.shape.end() - 1);
  // For data [4,5,6] and indices [2,1], updates must be [2,5,6]: two tuples, each addressing a
  // slice of 30 elements.
  expected.insert(expected.end(), data.shape.begin() + k, data.shape.end());
  if (updates.shape != expected)
    fail(node, "updates " + shapeString(updates.shape) + " where " + shapeString(expected) + " fits");
  Tensor y = copyOf(data);
  const auto strides = contiguousStrides(data.shape);
  const std::int64_t tuples = indices.count / k,
                     slice = product(data.shape, static_cast<std::size_t>(k), data.shape.size());
  for (std::int64_t t = 0; t < tuples; ++t) {
    std::int64_t base = 0;
    for (std::int64_t d = 0; d < k; ++d) {
      std::int64_t idx = indices.as<std::int64_t>()[t * k + d];
      const std::int64_t dim = data.shape[static_cast<std::size_t>(d)];
      // Each coordinate is checked against its own dimension, and negatives count from the end, so
      // -1 in a dimension of 4 becomes 3.
      if (idx < -dim || idx >= dim)
        fail(node, "index " + std::to_string(idx) + " outside a dimension of " + std::to_string(dim));
      if (idx < 0) idx += dim;
      base += idx * strides[static_cast<std::size_t>(d)];
    }
    // A slice covers the trailing dimensions, so it is contiguous in data and base + e walks it;
    // with k equal to the rank the slice is one element.
    for (std::int64_t e = 0; e < slice; ++e)
      combine(y.data, y.type, base + e, loadAsDouble(updates.data, updates.type, t * slice + e), reduction);
  }
  out[0] = std::move(y);
}

// Walks indices and updates together in row-major order. Each element lands at its own
// coordinates, except along axis, where the index value is used instead.
void kernelScatterElements(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& data = input(node, in, 0);
  const Tensor& indices = input(node, in, 1);
  const Tensor& updates = input(node, in, 2);
  // Unlike ScatterND, int32 indices are also accepted; they are read through intAt.
  if (indices.type != ElementType::i64 && indices.type != ElementType::i32) fail(node, "indices must be integers");
  if (updates.type != data.type) fail(node, "updates have another element type");
  if (indices.shape != updates.shape || indices.rank() != data.rank())
    fail(node, "indices and updates must match in shape and rank");
  const std::int64_t r = data.rank();
  if (r == 0) fail(node, "data must have at least one dimension");
  const auto axis = static_cast<std::size_t>(normalizeAxis(node, node.attrInt("axis", 0), r));
  for (std::size_t d = 0; d < data.shape.size(); ++d)
    if (indices.shape[d] > data.shape[d]) fail(node, "indices reach past the data");
  const std::string reduction = node.attrString("reduction", "none");
  Tensor y = copyOf(data);
  const auto strides = contiguousStrides(data.shape);
  std::vector<std::int64_t> index(data.shape.size(), 0);
  const std::int64_t dim = data.shape[axis];
  for (std::int64_t e = 0; e < indices.count; ++e) {
    std::int64_t idx = indices.intAt(e);
    if (idx < -dim || idx >= dim)
      fail(node, "index " + std::to_string(idx) + " outside a dimension of " + std::to_string(dim));
    if (idx < 0) idx += dim;
    std::int64_t at = 0;
    // Example: data [3,3], axis 0, index value 2 at position (0,1) gives at = 2*3 + 1*1 = 7.
    for (std::size_t d = 0; d < index.size(); ++d) at += (d == axis ? idx : index[d]) * strides[d];
    combine(y.data, y.type, at, loadAsDouble(updates.data, updates.type, e), reduction);
    // Advances the multi-index like an odometer, last dimension first, which matches the row-major
    // order of e in indices and updates.
    for (std::size_t d = index.size(); d > 0; --d) {
      if (++index[d - 1] < indices.shape[d - 1]) break;
      index[d - 1] = 0;
    }
  }
  out[0] = std::move(y);
}

}  // namespace platform::ml::internal
