// GatherElements, GatherND, NonZero, OneHot and Trilu: indexing whose every index is
// checked against the data's shape before use.

#include <cstring>

#include "platform/ml/internal/Kernels.h"

namespace platform::ml::internal {

namespace {

void requireIndices(const Node& node, const Tensor& t) {
  if (t.type != ElementType::i64 && t.type != ElementType::i32) fail(node, "indices must be int32 or int64");
}

// Accepts -dim..dim-1, counting negatives from the end: with dim 4, -1 becomes 3, while 4 and -5
// fail.
std::int64_t checkedIndex(const Node& node, std::int64_t raw, std::int64_t dim) {
  if (raw < -dim || raw >= dim)
    fail(node, "index " + std::to_string(raw) + " outside a dimension of " + std::to_string(dim));
  return raw < 0 ? raw + dim : raw;
}

}  // namespace

// out[i0..in] = data[i0..indices[i0..in]..in] with the index replacing the axis.
void kernelGatherElements(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& data = input(node, in, 0);
  const Tensor& indices = input(node, in, 1);
  requireIndices(node, indices);
  const std::int64_t rank = data.rank();
  if (rank == 0 || indices.rank() != rank) fail(node, "data and indices must have the same rank of at least 1");
  const auto axis = static_cast<std::size_t>(normalizeAxis(node, node.attrInt("axis", 0), rank));
  // Outside the axis, indices may be smaller than the data but not larger. Along the axis any
  // length is allowed, since each value is checked.
  for (std::size_t d = 0; d < data.shape.size(); ++d)
    if (d != axis && indices.shape[d] > data.shape[d]) fail(node, "indices are larger than the data");
  Tensor y = Tensor::allocate(data.type, indices.shape);
  const auto dataStrides = contiguousStrides(data.shape);
  const std::size_t z = sizeOf(data.type);
  // Holds the coordinates of output element i in indices' shape, advanced like an odometer instead
  // of divided out for every element.
  std::vector<std::int64_t> index(data.shape.size(), 0);
  for (std::int64_t i = 0; i < indices.count; ++i) {
    std::int64_t at = 0;
    for (std::size_t d = 0; d < index.size(); ++d) {
      // On the axis, the index value replaces the coordinate: data [3, 4], axis 1 and indices [[2,
      // 0]] read flat positions 2 and 0.
      const std::int64_t c = d == axis ? checkedIndex(node, indices.intAt(i), data.shape[d]) : index[d];
      at += c * dataStrides[d];
    }
    std::memcpy(static_cast<char*>(y.data) + static_cast<std::size_t>(i) * z,
                static_cast<const char*>(data.data) + static_cast<std::size_t>(at) * z, z);
    for (std::size_t d = index.size(); d > 0; --d) {
      if (++index[d - 1] < indices.shape[d - 1]) break;
      index[d - 1] = 0;
    }
  }
  out[0] = std::move(y);
}

void kernelGatherND(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& data = input(node, in, 0);
  const Tensor& indices = input(node, in, 1);
  // Unlike GatherElements, only int64 is accepted, because the tuples are read as raw int64 below.
  if (indices.type != ElementType::i64) fail(node, "indices must be int64");
  const std::int64_t b = node.attrInt("batch_dims", 0);
  const std::int64_t r = data.rank(), q = indices.rank();
  if (q < 1 || b < 0 || b >= std::min(r, q)) fail(node, "batch_dims must be below the ranks of data and indices");
  for (std::int64_t d = 0; d < b; ++d)
    if (data.shape[static_cast<std::size_t>(d)] != indices.shape[static_cast<std::size_t>(d)])
      fail(node, "the batch dimensions of data and indices differ");
  const std::int64_t k = indices.shape.back();
  if (k < 1 || k > r - b) fail(node, "the last dimension of indices is out of range");
  // The output shape is indices without its last dimension, followed by the data dimensions after
  // b + k. For example, data [2, 3, 4], indices [5, 2] and batch_dims 0 give [5, 4], each entry a
  // slice of 4.
  std::vector<std::int64_t> shape(indices.shape.begin(), indices.shape.end() - 1);
  shape.insert(shape.end(), data.shape.begin() + static_cast<std::ptrdiff_t>(b + k), data.shape.end());
  Tensor y = Tensor::allocate(data.type, shape);
  // Gives the number of batches and the data elements in one batch.
  const std::int64_t batches = product(data.shape, 0, static_cast<std::size_t>(b));
  const std::int64_t perBatchData = product(data.shape, static_cast<std::size_t>(b), data.shape.size());
  const std::int64_t tuples = product(indices.shape, static_cast<std::size_t>(b), indices.shape.size() - 1);
  const std::int64_t slice = product(data.shape, static_cast<std::size_t>(b + k), data.shape.size());
  const auto strides = contiguousStrides(data.shape);
  const std::size_t bytes = static_cast<std::size_t>(slice) * sizeOf(data.type);
  const auto* idx = indices.as<std::int64_t>();
  for (std::int64_t bi = 0; bi < batches; ++bi)
    for (std::int64_t t = 0; t < tuples; ++t) {
      // Index tuples lie contiguous in indices, k values each, batch after batch; output slices
      // follow the same order.
      const std::int64_t* tuple = idx + (bi * tuples + t) * k;
      // The tuple's offsets use the full data strides, so the addressed slice is one contiguous
      // run of slice elements.
      std::int64_t at = bi * perBatchData;
      for (std::int64_t j = 0; j < k; ++j) {
        const auto d = static_cast<std::size_t>(b + j);
        at += checkedIndex(node, tuple[j], data.shape[d]) * strides[d];
      }
      std::memcpy(static_cast<char*>(y.data) + static_cast<std::size_t>(bi * tuples + t) * bytes,
                  static_cast<const char*>(data.data) + static_cast<std::size_t>(at) * sizeOf(data.type), bytes);
    }
  out[0] = std::move(y);
}

// The indices of non-zero elements: [rank, count], int64.
void kernelNonZero(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& x = input(node, in, 0);
  std::vector<std::int64_t> hits;
  // Collects flat positions in row-major order. Values compare as double, so NaN counts as
  // non-zero and -0.0 as zero.
  for (std::int64_t i = 0; i < x.count; ++i)
    if (loadAsDouble(x.data, x.type, i) != 0) hits.push_back(i);
  const std::int64_t rank = std::max<std::int64_t>(x.rank(), 1);
  Tensor y = Tensor::allocate(ElementType::i64, {rank, static_cast<std::int64_t>(hits.size())});
  const auto strides = contiguousStrides(x.shape);
  // Each flat index is split into coordinates by the contiguous strides. Shape [2, 3] has strides
  // [3, 1], so 4 becomes (1, 1), written down column h.
  for (std::size_t h = 0; h < hits.size(); ++h) {
    std::int64_t rest = hits[h];
    for (std::int64_t d = 0; d < x.rank(); ++d) {
      const auto du = static_cast<std::size_t>(d);
      y.as<std::int64_t>()[d * static_cast<std::int64_t>(hits.size()) + static_cast<std::int64_t>(h)] =
          rest / strides[du];
      rest %= strides[du];
    }
    // For a scalar the loop above does not run, so its single row of shape [1, n] is set to 0
    // here.
    if (x.rank() == 0) y.as<std::int64_t>()[h] = 0;
  }
  out[0] = std::move(y);
}

void kernelOneHot(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& indices = input(node, in, 0);
  const Tensor& depthT = input(node, in, 1);
  const Tensor& values = input(node, in, 2);
  if (depthT.count != 1 || values.count != 2) fail(node, "depth must be one value and values two");
  const double depthValue = loadAsDouble(depthT.data, depthT.type, 0);
  // The negated test also rejects NaN. A fractional depth is truncated, so 3.7 gives 3.
  if (!(depthValue >= 1) || depthValue > 1e8) fail(node, "depth must be a positive count");
  const auto depth = static_cast<std::int64_t>(depthValue);
  const std::int64_t rank = indices.rank() + 1;
  // The output has one more dimension than indices; the default -1 puts depth last.
  const auto axis = static_cast<std::size_t>(normalizeAxis(node, node.attrInt("axis", -1), rank));
  std::vector<std::int64_t> shape = indices.shape;
  shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(axis), depth);
  Tensor y = Tensor::allocate(values.type, shape);
  const std::size_t z = sizeOf(values.type);
  const auto* off = static_cast<const char*>(values.data);
  // Every element starts as the off value, values[0]; the loop below writes the on value over it.
  for (std::int64_t i = 0; i < y.count; ++i)
    std::memcpy(static_cast<char*>(y.data) + i * static_cast<std::int64_t>(z), off, z);
  // Output element (o, d, i) sits at (o * depth + d) * inner + i. For example, indices [1, 3],
  // depth 4 and axis -1 give outer 2 and inner 1, with on values at flat 1 and 7.
  const std::int64_t outer = product(indices.shape, 0, axis),
                     inner = product(indices.shape, axis, indices.shape.size());
  for (std::int64_t o = 0; o < outer; ++o)
    for (std::int64_t i = 0; i < inner; ++i) {
      double v = loadAsDouble(indices.data, indices.type, o * inner + i);
      // Negative indices count from the end (with depth 5, -1 becomes 4), and fractional ones are
      // truncated.
      if (v < 0) v += static_cast<double>(depth);
      if (!(v >= 0 && v < static_cast<double>(depth))) continue;  // out of range: all off
      const auto d = static_cast<std::int64_t>(v);
      std::memcpy(static_cast<char*>(y.data) + ((o * depth + d) * inner + i) * static_cast<std::int64_t>(z), off + z,
                  z);
    }
  out[0] = std::move(y);
}

// Keeps the upper (or lower) triangle of the last two dimensions, shifted by k.
void kernelTrilu(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& x = input(node, in, 0);
  if (x.rank() < 2) fail(node, "input must have at least two dimensions");
  std::int64_t k = 0;
  // k is an optional second input of one value; without it, the main diagonal is the edge.
  if (hasInput(in, 1)) {
    if (in[1]->count != 1) fail(node, "k must be one value");
    k = in[1]->intAt(0);
  }
  const bool upper = node.attrInt("upper", 1) != 0;
  const std::int64_t rows = x.shape[x.shape.size() - 2], cols = x.shape.back();
  Tensor y = Tensor::allocate(x.type, x.shape);
  // Copies everything, then zeroes the elements outside the kept triangle.
  std::memcpy(y.data, x.data, x.bytes());
  const std::size_t z = sizeOf(x.type);
  // Counts the matrices stacked in the leading dimensions. An empty matrix leaves nothing to zero.
  const std::int64_t planes = rows != 0 && cols != 0 ? x.count / (rows * cols) : 0;
  for (std::int64_t p = 0; p < planes; ++p)
    for (std::int64_t i = 0; i < rows; ++i)
      for (std::int64_t j = 0; j < cols; ++j) {
        // Upper with k 0 keeps j >= i, and k 1 also drops the main diagonal. Lower with k -1 keeps
        // only the elements strictly below it.
        const bool keep = upper ? j - i >= k : j - i <= k;
        if (!keep)
          std::memset(static_cast<char*>(y.data) + ((p * rows + i) * cols + j) * static_cast<std::int64_t>(z), 0, z);
      }
  out[0] = std::move(y);
}

}  // namespace platform::ml::internal
