// Kernels that move data without arithmetic: reshapes (which share memory),
// transposes, concatenation, slices, gathers, casts.

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>

#include "platform/dsp/VectorMath.h"
#include "platform/ml/internal/Kernels.h"

namespace platform::ml::internal {

namespace {

// Square tiles of a transpose: each reads a few source rows and writes a few result
// rows, so both stay in cache (element by element, every read of a column missed).
constexpr std::int64_t kTransposeTile = 16;

// Walks the result's columns in bands of at most kTransposeTile. Within a band, each of the `rows`
// rows reads one source column slice with stride srcStep and writes it contiguously, so a band
// touches only a few source lines at a time. Example: columns 40 gives bands [0,16), [16,32) and
// [32,40). Source rows are one element apart, which is why transposeTiled only calls this along a
// dimension whose source stride is 1.
template <typename T>
void transposeTile(const T* src, std::int64_t srcStep, T* dst, std::int64_t dstStep, std::int64_t rows,
                   std::int64_t columns) {
  // dst[a * dstStep + b] = src[a + b * srcStep] for a < rows, b < columns.
  for (std::int64_t b0 = 0; b0 < columns; b0 += kTransposeTile) {
    // Clamps the last band, which may be shorter than a tile.
    const std::int64_t b1 = std::min(columns, b0 + kTransposeTile);
    for (std::int64_t a = 0; a < rows; ++a) {
      const T* s = src + a;
      T* d = dst + a * dstStep;
      for (std::int64_t b = b0; b < b1; ++b) d[b] = s[b * srcStep];
    }
  }
}

// Accepts i32 or i64 tensors of rank 0 or 1, so a scalar passes as a one-element list. Any other
// element type or a higher rank fails the node.
std::vector<std::int64_t> intsInput(const Node& node, Inputs in, std::size_t index) {
  const Tensor& t = input(node, in, index);
  if (t.type != ElementType::i64 && t.type != ElementType::i32)
    fail(node, "input " + std::to_string(index) + " must be integers");
  if (t.rank() > 1) fail(node, "input " + std::to_string(index) + " must be one-dimensional");
  return toInts(t);
}

// Axes made non-negative, each at most once.
std::vector<std::int64_t> normalizeAxes(const Node& node, std::vector<std::int64_t> axes, std::int64_t rank) {
  // Duplicates are looked for after normalising, so -1 and rank-1 count as the same axis. Example:
  // {-1, 2} at rank 3 becomes {2, 2} and fails. Sorting a copy keeps the returned axes in the
  // caller's order.
  for (auto& a : axes) a = normalizeAxis(node, a, rank);
  auto sorted = axes;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) fail(node, "an axis is repeated");
  return axes;
}

}  // namespace

// Copies `src`, read with `srcStrides` in result order, into a contiguous `dst` of `shape`, and
// returns true. It returns false without writing when it cannot tile: an element size other than
// 1, 2, 4 or 8, any zero dimension, fewer than two dimensions left after merging, a result whose
// last dimension is already contiguous in the source, or no other dimension with source stride 1.
// Callers then fall back to copyStrided.
bool transposeTiled(RunContext& context, const void* src, std::size_t size, const std::vector<std::int64_t>& srcStrides,
                    void* dst, const std::vector<std::int64_t>& shape) {
  if (size != 1 && size != 2 && size != 4 && size != 8) return false;
  // Drop dimensions of 1; merge neighbours that are neighbours in the source as well.
  std::vector<std::int64_t> dims, strides;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 0) return false;
    if (shape[i] == 1) continue;
    // Two neighbouring result dimensions walk the source as one when the earlier stride equals the
    // later stride times the later size. Example: a {2,3,4} source with perm {2,0,1} gives shape
    // {4,2,3} and strides {1,12,4}. The last two merge into size 6 with stride 4, leaving dims
    // {4,6} and strides {1,4}.
    if (!dims.empty() && strides.back() == srcStrides[i] * shape[i]) {
      dims.back() *= shape[i];
      strides.back() = srcStrides[i];
      continue;
    }
    dims.push_back(shape[i]);
    strides.push_back(srcStrides[i]);
  }
  const std::size_t rank = dims.size();
  // A last dimension with stride 1 needs no transpose of the innermost axis, so the general
  // strided copy handles it.
  if (rank < 2 || strides.back() == 1) return false;
  // When several dimensions have stride 1, the loop leaves j at the last of them. It never picks
  // the last dimension itself, which is the tile's column direction.
  std::size_t j = rank;  // the result's dimension that is contiguous in the source
  for (std::size_t i = 0; i + 1 < rank; ++i)
    if (strides[i] == 1) j = i;
  if (j == rank) return false;
  // Row-major strides of the contiguous result. Afterwards `step` holds the total element count.
  std::vector<std::int64_t> dstStrides(rank);
  std::int64_t step = 1;
  for (std::size_t i = rank; i-- > 0;) {
    dstStrides[i] = step;
    step *= dims[i];
  }
  // Rows (dimension j) are cut into blocks of kTransposeTile. A unit is one block for one
  // combination of the remaining dimensions. In the example above, rows 4, columns 6 and step 24
  // give blocks 1 and units 24 / 24 * 1 = 1.
  const std::int64_t rows = dims[j], columns = dims[rank - 1];
  const std::int64_t blocks = (rows + kTransposeTile - 1) / kTransposeTile;
  const std::int64_t units = step / (rows * columns) * blocks;
  auto run = [&](auto* s, auto* d) {
    // Each unit moves up to kTransposeTile * columns elements, so this aims at about
    // kElementsPerChunk elements per chunk. It is never less than one unit.
    forEachChunk(context, units, std::max<std::int64_t>(1, kElementsPerChunk / (kTransposeTile * columns)),
                 [&](std::int64_t u, std::int64_t e) {
                   for (; u < e; ++u) {
                     // Unit u: row block u % blocks of the outer index u / blocks.
                     std::int64_t outer = u / blocks, so = 0, dOff = 0;
                     for (std::size_t i = rank - 1; i-- > 0;) {
                       if (i == j) continue;
                       so += outer % dims[i] * strides[i];
                       dOff += outer % dims[i] * dstStrides[i];
                       outer /= dims[i];
                     }
                     // a0 is the block's first row. The last block may be partial: with rows 20
                     // the second block starts at 16 and copies 4 rows.
                     const std::int64_t a0 = u % blocks * kTransposeTile;
                     // The source is advanced by a0 elements because dimension j has source stride
                     // 1. Each tile row is one step of j, and each column is one step of the last
                     // dimension.
                     transposeTile(s + so + a0, strides[rank - 1], d + dOff + a0 * dstStrides[j], dstStrides[j],
                                   std::min(kTransposeTile, rows - a0), columns);
                   }
                 });
  };
  // The data is only moved, never converted, so an unsigned integer of the same width stands in
  // for every element type of that size.
  switch (size) {
    case 1: run(static_cast<const std::uint8_t*>(src), static_cast<std::uint8_t*>(dst)); break;
    case 2: run(static_cast<const std::uint16_t*>(src), static_cast<std::uint16_t*>(dst)); break;
    case 4: run(static_cast<const std::uint32_t*>(src), static_cast<std::uint32_t*>(dst)); break;
    default: run(static_cast<const std::uint64_t*>(src), static_cast<std::uint64_t*>(dst)); break;
  }
  return true;
}

void kernelIdentity(const Node& node, Inputs in, Outputs& out, RunContext&) { out[0] = input(node, in, 0); }

// A 0 in the requested shape copies the input's dimension at that position unless allowzero is
// set. A single -1 is inferred from the element count. Example: data {2,3,4} with {0,-1} gives
// shape[0] = 2, known = 2, and -1 = 24 / 2 = 12, so the result is {2,12}.
void kernelReshape(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& data = input(node, in, 0);
  auto requested = intsInput(node, in, 1);
  const bool allowZero = node.attrInt("allowzero", 0) != 0;
  std::vector<std::int64_t> shape(requested.size());
  // Position of the -1, or -1 while none has been seen.
  int inferred = -1;
  std::int64_t known = 1;
  for (std::size_t i = 0; i < requested.size(); ++i) {
    std::int64_t d = requested[i];
    if (d == 0 && !allowZero) {
      if (i >= data.shape.size()) fail(node, "0 in the shape copies a dimension the input does not have");
      d = data.shape[i];
    }
    if (d == -1) {
      if (inferred >= 0) fail(node, "more than one -1 in the shape");
      inferred = static_cast<int>(i);
      continue;
    }
    if (d < 0) fail(node, "negative dimension " + std::to_string(d) + " in the shape");
    shape[i] = d;
    // Checked before multiplying so the running product cannot overflow. A zero dimension skips
    // the check and makes known 0.
    if (d != 0 && known > std::numeric_limits<std::int64_t>::max() / d) fail(node, "shape too large");
    known *= d;
  }
  if (inferred >= 0) {
    // known is 0 when a requested dimension is 0, which can only be kept with allowzero. The -1 is
    // then undefined, and the test also avoids dividing by zero.
    if (known == 0 || data.count % known != 0)
      fail(node, "cannot infer -1 reshaping " + shapeString(data.shape) + " to " + shapeString(requested));
    shape[static_cast<std::size_t>(inferred)] = data.count / known;
  }
  out[0] = data.reshaped(std::move(shape));
}

void kernelFlatten(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& data = input(node, in, 0);
  const std::int64_t rank = data.rank();
  std::int64_t axis = node.attrInt("axis", 1);
  // The axis may equal the rank: every dimension then goes into the first factor of the
  // two-dimensional result. Example: {2,3,4} with axis 1 gives {2,12}.
  if (axis < -rank || axis > rank) fail(node, "axis outside the tensor");
  if (axis < 0) axis += rank;
  const auto a = static_cast<std::size_t>(axis);
  out[0] = data.reshaped({product(data.shape, 0, a), product(data.shape, a, data.shape.size())});
}

void kernelTranspose(const Node& node, Inputs in, Outputs& out, RunContext& context) {
  const Tensor& data = input(node, in, 0);
  const std::size_t rank = data.shape.size();
  std::vector<std::int64_t> perm;
  if (const auto* p = node.attrInts("perm")) {
    perm = *p;
  } else {
    perm.resize(rank);
    // Filling from the back with 0, 1, 2… reverses the axes: rank 3 gives perm {2,1,0}.
    std::iota(perm.rbegin(), perm.rend(), 0);
  }
  if (perm.size() != rank)
    fail(node, "perm has " + std::to_string(perm.size()) + " entries for rank " + std::to_string(rank));
  std::vector<bool> seen(rank, false);
  for (auto p : perm) {
    // Each axis must appear exactly once and lie in [0, rank). Negative entries are rejected here,
    // not wrapped.
    if (p < 0 || p >= static_cast<std::int64_t>(rank) || seen[static_cast<std::size_t>(p)])
      fail(node, "perm " + shapeString(perm) + " is not a permutation");
    seen[static_cast<std::size_t>(p)] = true;
  }
  const auto strides = contiguousStrides(data.shape);
  std::vector<std::int64_t> shape(rank), srcStrides(rank);
  // Result dimension i takes its size and source stride from input axis perm[i]. Reading the
  // source with these strides in result order therefore yields the transposed data.
  for (std::size_t i = 0; i < rank; ++i) {
    shape[i] = data.shape[static_cast<std::size_t>(perm[i])];
    srcStrides[i] = strides[static_cast<std::size_t>(perm[i])];
  }
  Tensor t = Tensor::allocate(data.type, shape);
  if (!transposeTiled(context, data.data, sizeOf(data.type), srcStrides, t.data, shape))
    copyStrided(data.data, data.type, srcStrides, t.data, t.type, contiguousStrides(shape), shape);
  out[0] = std::move(t);
}

// Every input must match the first in element type, rank and all dimensions except the axis. The
// axis sizes are summed, including the first input's, which is why shape[axis] starts at 0.
void kernelConcat(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& first = input(node, in, 0);
  const std::int64_t rank = first.rank();
  if (rank == 0) fail(node, "cannot concatenate scalars");
  const auto axis = static_cast<std::size_t>(normalizeAxis(node, node.attrInt("axis", 0), rank));
  std::vector<std::int64_t> shape = first.shape;
  shape[axis] = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const Tensor& t = input(node, in, i);
    if (t.type != first.type) fail(node, "inputs of different element types");
    if (t.rank() != rank) fail(node, "inputs of different ranks");
    for (std::size_t d = 0; d < shape.size(); ++d)
      if (d != axis && t.shape[d] != first.shape[d])
        fail(node, "shapes " + shapeString(first.shape) + " and " + shapeString(t.shape) + " differ off the axis");
    shape[axis] += t.shape[axis];
  }
  std::int64_t total = 0;
  // A shape whose element count overflows is sent to allocate only so that it raises its usual
  // error.
  if (!checkedCount(shape, total)) Tensor::allocate(first.type, shape);  // throws its error for the shape
  // outer counts slices before the axis, inner elements after it. rowOut is one slice of the
  // result. Example: {2,3,4} and {2,5,4} on axis 1 give outer 2, inner 4 and rowOut 32. The first
  // input copies 12 elements per slice at offset 0, the second 20 at offset 12.
  const std::int64_t outer = product(shape, 0, axis);
  const std::int64_t inner = product(shape, axis + 1, shape.size());
  const std::size_t z = sizeOf(first.type);
  const std::int64_t rowOut = shape[axis] * inner;
  // When everything before the axis is 1, the first input is a prefix of the result.
  // A cache being extended (the previous step's result fed back as the first input)
  // then grows in place: its buffer was allocated with room to spare, and the other
  // inputs are written after it, unless someone already claimed that room.
  Tensor result;
  std::size_t start = 0;
  // growInPlace is tried only when outer is 1, because only then is the first input a contiguous
  // prefix of the result. When it succeeds, the first input's data is already in place and copying
  // starts at input 1.
  if (outer == 1) {
    result = Tensor::growInPlace(first, shape);
    if (result.defined()) start = 1;
  }
  if (!result.defined()) {
    // Room to double for a result that looks like a cache: mostly its first input.
    const bool cacheLike = outer == 1 && first.shape[axis] >= 2 * (shape[axis] - first.shape[axis]);
    result = cacheLike ? Tensor::allocateGrowable(first.type, shape, 2 * static_cast<std::size_t>(total) * z)
                       : Tensor::allocate(first.type, shape);
  }
  auto* dst = static_cast<char*>(result.data);
  std::int64_t offset = 0;
  // Skips the part of each slice already filled by an input that was grown in place.
  for (std::size_t i = 0; i < start; ++i) offset += in[i]->shape[axis] * inner;
  for (std::size_t i = start; i < in.size(); ++i) {
    const Tensor& t = *in[i];
    const std::int64_t row = t.shape[axis] * inner;
    // Inputs with nothing along the axis, or an empty inner part, are skipped.
    for (std::int64_t o = 0; o < outer && row > 0; ++o)
      std::memcpy(dst + static_cast<std::size_t>(o * rowOut + offset) * z,
                  static_cast<const char*>(t.data) + static_cast<std::size_t>(o * row) * z,
                  static_cast<std::size_t>(row) * z);
    offset += row;
  }
  out[0] = std::move(result);
}

// Before opset 10 starts, ends and axes come from attributes and there are no steps. From 10 they
// are inputs 1 to 4, with axes and steps optional. Missing axes mean 0, 1, … and missing steps
// mean 1. Axes are normalised and may not repeat.
void kernelSlice(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& data = input(node, in, 0);
  const std::int64_t rank = data.rank();
  std::vector<std::int64_t> starts, ends, axes, steps;
  if (node.opset < 10) {
    if (const auto* s = node.attrInts("starts")) starts = *s;
    if (const auto* e = node.attrInts("ends")) ends = *e;
    if (const auto* a = node.attrInts("axes")) axes = *a;
  } else {
    starts = intsInput(node, in, 1);
    ends = intsInput(node, in, 2);
    if (hasInput(in, 3)) axes = intsInput(node, in, 3);
    if (hasInput(in, 4)) steps = intsInput(node, in, 4);
  }
  if (starts.size() != ends.size()) fail(node, "starts and ends differ in length");
  if (axes.empty()) {
    axes.resize(starts.size());
    std::iota(axes.begin(), axes.end(), 0);
  }
  if (steps.empty()) steps.assign(starts.size(), 1);
  if (axes.size() != starts.size() || steps.size() != starts.size()) fail(node, "axes or steps differ in length");
  axes = normalizeAxes(node, axes, rank);

  std::vector<std::int64_t> begin(static_cast<std::size_t>(rank), 0), step(static_cast<std::size_t>(rank), 1);
  std::vector<std::int64_t> shape = data.shape;
  for (std::size_t i = 0; i < axes.size(); ++i) {
    const auto ax = static_cast<std::size_t>(axes[i]);
    const std::int64_t dim = data.shape[ax];
    const std::int64_t s = steps[i];
    if (s == 0) fail(node, "step 0");
    // Negative positions count from the end (saturating), then clamp by direction.
    auto resolve = [dim](std::int64_t v) { return v < 0 ? (v < -dim ? -dim - 1 : v) + dim : v; };
    std::int64_t b = resolve(starts[i]), e = resolve(ends[i]);
    // Forward slices clamp to [0, dim] and take ceil((e - b) / s) elements. Example: dim 10, start
    // 2, end 8, step 3 gives (6 + 2) / 3 = 2 elements: 2 and 5.
    if (s > 0) {
      b = std::clamp<std::int64_t>(b, 0, dim);
      e = std::clamp<std::int64_t>(e, 0, dim);
      shape[ax] = e > b ? (e - b + s - 1) / s : 0;
    } else {
      // Backward slices clamp begin to [0, dim-1] and end to [-1, dim-1]. Example: dim 10, start
      // -1, end -100, step -1 gives b 9 and e -1, so 10 elements: the whole axis reversed.
      b = std::clamp<std::int64_t>(b, 0, dim - 1);
      e = std::clamp<std::int64_t>(e, -1, dim - 1);
      shape[ax] = b > e ? (b - e + (-s) - 1) / (-s) : 0;
    }
    begin[ax] = b;
    step[ax] = s;
  }
  Tensor t = Tensor::allocate(data.type, shape);
  // An empty result copies nothing. Its begin may equal dim, past the data.
  if (t.count > 0) {
    const auto strides = contiguousStrides(data.shape);
    std::int64_t offset = 0;
    std::vector<std::int64_t> srcStrides(static_cast<std::size_t>(rank));
    for (std::size_t d = 0; d < static_cast<std::size_t>(rank); ++d) {
      // The offset is in elements and is converted to bytes below. Scaling each stride by the step
      // makes negative steps read backwards from begin.
      offset += begin[d] * strides[d];
      srcStrides[d] = strides[d] * step[d];
    }
    copyStrided(static_cast<const char*>(data.data) + offset * static_cast<std::int64_t>(sizeOf(data.type)), data.type,
                srcStrides, t.data, t.type, contiguousStrides(shape), shape);
  }
  out[0] = std::move(t);
}

void kernelGather(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& data = input(node, in, 0);
  const Tensor& indices = input(node, in, 1);
  if (indices.type != ElementType::i64 && indices.type != ElementType::i32) fail(node, "indices must be integers");
  const std::int64_t rank = data.rank();
  if (rank == 0) fail(node, "cannot gather from a scalar");
  const auto axis = static_cast<std::size_t>(normalizeAxis(node, node.attrInt("axis", 0), rank));
  const std::int64_t dim = data.shape[axis];
  // The result shape is data's dimensions before the axis, then indices' whole shape, then data's
  // dimensions after the axis. Scalar indices therefore remove the axis.
  std::vector<std::int64_t> shape(data.shape.begin(), data.shape.begin() + static_cast<std::ptrdiff_t>(axis));
  shape.insert(shape.end(), indices.shape.begin(), indices.shape.end());
  shape.insert(shape.end(), data.shape.begin() + static_cast<std::ptrdiff_t>(axis) + 1, data.shape.end());
  Tensor t = Tensor::allocate(data.type, shape);
  const std::int64_t outer = product(data.shape, 0, axis);
  const std::int64_t inner = product(data.shape, axis + 1, data.shape.size());
  const std::size_t rowBytes = static_cast<std::size_t>(inner) * sizeOf(data.type);
  auto* dst = static_cast<char*>(t.data);
  const auto* src = static_cast<const char*>(data.data);
  // Every index is checked before any row is copied, so a bad index fails the node without a
  // partial result. Valid indices lie in [-dim, dim).
  for (std::int64_t j = 0; j < indices.count; ++j) {
    const std::int64_t raw = indices.intAt(j);
    if (raw < -dim || raw >= dim)
      fail(node, "index " + std::to_string(raw) + " outside a dimension of " + std::to_string(dim));
  }
  // Each (outer slice, index) pair copies one row of `inner` elements. Example: data {3,4} on axis
  // 0 with indices {0,-1} copies rows 0 and 2.
  for (std::int64_t o = 0; o < outer; ++o)
    for (std::int64_t j = 0; j < indices.count; ++j) {
      std::int64_t idx = indices.intAt(j);
      if (idx < 0) idx += dim;
      std::memcpy(dst + static_cast<std::size_t>(o * indices.count + j) * rowBytes,
                  src + static_cast<std::size_t>(o * dim + idx) * rowBytes, rowBytes);
    }
  out[0] = std::move(t);
}

void kernelSqueeze(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& data = input(node, in, 0);
  std::vector<std::int64_t> axes;
  bool given = false;
  // Before opset 13 axes come from an attribute, from 13 from optional input 1. Without axes,
  // every dimension of size 1 is removed; given axes must each have size 1.
  if (node.opset < 13) {
    if (const auto* a = node.attrInts("axes")) axes = *a, given = true;
  } else if (hasInput(in, 1)) {
    axes = intsInput(node, in, 1);
    given = true;
  }
  std::vector<bool> drop(data.shape.size(), false);
  if (given) {
    for (auto a : normalizeAxes(node, axes, data.rank())) {
      if (data.shape[static_cast<std::size_t>(a)] != 1) fail(node, "axis " + std::to_string(a) + " is not of size 1");
      drop[static_cast<std::size_t>(a)] = true;
    }
  } else {
    for (std::size_t d = 0; d < data.shape.size(); ++d) drop[d] = data.shape[d] == 1;
  }
  std::vector<std::int64_t> shape;
  for (std::size_t d = 0; d < data.shape.size(); ++d)
    if (!drop[d]) shape.push_back(data.shape[d]);
  out[0] = data.reshaped(std::move(shape));
}

void kernelUnsqueeze(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& data = input(node, in, 0);
  std::vector<std::int64_t> axes;
  if (node.opset < 13) {
    if (const auto* a = node.attrInts("axes")) axes = *a;
  } else {
    axes = intsInput(node, in, 1);
  }
  // Axes are counted on the output's rank, so -1 means a new last dimension. Example: data {3,4}
  // with axes {0,-1} gives rank 4, axes {0,3} and shape {1,3,4,1}.
  const std::int64_t rank = data.rank() + static_cast<std::int64_t>(axes.size());
  axes = normalizeAxes(node, axes, rank);  // counted on the output's rank
  std::vector<bool> added(static_cast<std::size_t>(rank), false);
  for (auto a : axes) added[static_cast<std::size_t>(a)] = true;
  std::vector<std::int64_t> shape;
  std::size_t next = 0;
  // `next` walks the input's dimensions in order. Because duplicate axes are rejected, exactly the
  // input's rank positions are left for them.
  for (std::size_t d = 0; d < static_cast<std::size_t>(rank); ++d) shape.push_back(added[d] ? 1 : data.shape[next++]);
  out[0] = data.reshaped(std::move(shape));
}

namespace {

// Float to integer as the rest of the runtime converts: truncation toward zero,
// saturating, NaN to 0.
template <typename I>
I saturated(float v) {
  // min of a signed integer is a power of two, so lo is exact. Any value at or below it maps to
  // min.
  constexpr float lo = static_cast<float>(std::numeric_limits<I>::min());
  constexpr float hi = static_cast<float>(std::numeric_limits<I>::max());  // rounds up to 2^31 or 2^63
  // NaN is the only value unequal to itself. The upper test catches values that static_cast could
  // not represent. Example for int32: 3e9f gives max and -2.7f gives -2.
  return v != v    ? I{0}
         : v <= lo ? std::numeric_limits<I>::min()
         : v >= hi ? std::numeric_limits<I>::max()
                   : static_cast<I>(v);
}

// The common conversions as plain loops (vectorised, in chunks); false for the rest.
bool castFast(RunContext& context, const Tensor& from, Tensor& to) {
  const std::int64_t n = from.count;
  // Runs a body over the elements in chunks and returns true, so each handled pair of types ends
  // with `return each(...)`.
  auto each = [&](auto body) {
    forEachChunk(context, n, kElementsPerChunk, [&](std::int64_t i, std::int64_t e) { body(i, e); });
    return true;
  };
  const ElementType s = from.type, d = to.type;
  const float* f = from.as<float>();
  float* g = to.as<float>();
  // Half floats are stored as 16-bit words and converted by the dsp routines.
  if (s == ElementType::f32 && d == ElementType::f16)
    return each([&](std::int64_t i, std::int64_t e) {
      dsp::floatToHalf(f + i, to.as<std::uint16_t>() + i, static_cast<std::size_t>(e - i));
    });
  if (s == ElementType::f16 && d == ElementType::f32)
    return each([&](std::int64_t i, std::int64_t e) {
      dsp::halfToFloat(from.as<std::uint16_t>() + i, g + i, static_cast<std::size_t>(e - i));
    });
  auto convert = [&](auto* src, auto* dst, auto op) {
    return each([&](std::int64_t i, std::int64_t e) {
      for (; i < e; ++i) dst[i] = op(src[i]);
    });
  };
  auto widen = [](auto v) { return static_cast<float>(v); };
  if (d == ElementType::f32) {
    if (s == ElementType::i32) return convert(from.as<std::int32_t>(), g, widen);
    if (s == ElementType::i64) return convert(from.as<std::int64_t>(), g, widen);
    if (s == ElementType::u8) return convert(from.as<std::uint8_t>(), g, widen);
    // Any non-zero boolean byte becomes 1.0f.
    if (s == ElementType::boolean)
      return convert(from.as<std::uint8_t>(), g, [](std::uint8_t v) { return v != 0 ? 1.0f : 0.0f; });
  }
  if (s == ElementType::f32) {
    if (d == ElementType::i32) return convert(f, to.as<std::int32_t>(), saturated<std::int32_t>);
    if (d == ElementType::i64) return convert(f, to.as<std::int64_t>(), saturated<std::int64_t>);
    // Any value other than 0 becomes 1, NaN included; -0.0f compares equal to 0 and becomes 0.
    if (d == ElementType::boolean)
      return convert(f, to.as<std::uint8_t>(), [](float v) { return static_cast<std::uint8_t>(v != 0.0f); });
  }
  return false;
}

}  // namespace

void kernelCast(const Node& node, Inputs in, Outputs& out, RunContext& context) {
  const Tensor& data = input(node, in, 0);
  const std::int64_t to = node.attrInt("to", 0);
  ElementType type;
  // Maps the numeric code of the "to" attribute to an element type. Any other code fails the node.
  switch (to) {
    case 1: type = ElementType::f32; break;
    case 2: type = ElementType::u8; break;
    case 3: type = ElementType::i8; break;
    case 6: type = ElementType::i32; break;
    case 7: type = ElementType::i64; break;
    case 9: type = ElementType::boolean; break;
    case 10: type = ElementType::f16; break;
    case 11: type = ElementType::f64; break;
    default: fail(node, "cast to element type " + std::to_string(to) + " is not supported");
  }
  // Casting to the input's own type returns the input as the output.
  if (type == data.type) {
    out[0] = data;
    return;
  }
  Tensor t = Tensor::allocate(type, data.shape);
  if (!castFast(context, data, t)) {
    // Conversions without a fast loop go through the general strided copy, treating both tensors
    // as one flat run with stride 1.
    const std::vector<std::int64_t> one{1}, flat{data.count};
    copyStrided(data.data, data.type, one, t.data, type, one, flat);
  }
  out[0] = std::move(t);
}

void kernelShape(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& data = input(node, in, 0);
  const std::int64_t rank = data.rank();
  // Negative start or end add the rank, then both are clamped to [0, rank]. Example: rank 4 with
  // start -3 and end -1 gives positions 1 to 3, so 2 values. An end before the start gives an
  // empty result.
  std::int64_t start = node.attrInt("start", 0), end = node.attrInt("end", rank);
  if (start < 0) start += rank;
  if (end < 0) end += rank;
  start = std::clamp<std::int64_t>(start, 0, rank);
  end = std::clamp<std::int64_t>(end, 0, rank);
  const std::int64_t n = std::max<std::int64_t>(0, end - start);
  Tensor t = Tensor::allocate(ElementType::i64, {n});
  for (std::int64_t i = 0; i < n; ++i) t.as<std::int64_t>()[i] = data.shape[static_cast<std::size_t>(start + i)];
  out[0] = std::move(t);
}

}  // namespace platform::ml::internal
