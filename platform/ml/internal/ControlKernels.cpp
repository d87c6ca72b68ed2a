// Control flow and value-making kernels: If (runs a branch subgraph), Loop, ConstantOfShape,
// Size, Range, Where, Expand, Tile.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/ml/internal/Kernels.h"

namespace platform::ml::internal {

// The condition may be of any type; one non-zero element selects then_branch.
void kernelIf(const Node& node, Inputs in, Outputs& out, RunContext& context) {
  const Tensor& cond = input(node, in, 0);
  if (cond.count != 1) fail(node, "the condition must hold one element");
  const bool take = loadAsDouble(cond.data, cond.type, 0) != 0.0;
  const Attribute* branch = node.attr(take ? "then_branch" : "else_branch");
  if (!branch || !branch->g) fail(node, "missing branch");
  const Graph& graph = *branch->g;
  // The branch runs with no inputs, passing the caller's slots, pool and thread count on to
  // runGraph.
  if (!graph.inputs.empty()) fail(node, "a branch takes no inputs");
  if (graph.outputs.size() != out.size())
    fail(node, "the branch yields " + std::to_string(graph.outputs.size()) + " values for " +
                   std::to_string(out.size()) + " outputs");
  // The branch's outputs are moved to the node's outputs in order; the count was checked just
  // above.
  auto results = runGraph(graph, {}, context.slots, context.pool, context.threads);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::move(results[i]);
}

// Loop: runs the body while the trip count and the condition allow, carrying values
// from one iteration to the next and stacking each iteration's scan outputs.
void kernelLoop(const Node& node, Inputs in, Outputs& out, RunContext& context) {
  // The cap applies both with no trip count and with a trip count above it.
  constexpr std::int64_t kMaxIterations = 100'000'000;
  const Attribute* bodyAttr = node.attr("body");
  if (!bodyAttr || !bodyAttr->g) fail(node, "missing body");
  const Graph& body = *bodyAttr->g;
  // Node inputs are trip count, condition, then carried values; the body takes iteration number,
  // condition, carried values, and yields condition, carried values, then scan outputs.
  const std::size_t carriedCount = in.size() >= 2 ? in.size() - 2 : 0;
  if (body.inputs.size() != carriedCount + 2 || body.outputs.size() < carriedCount + 1)
    fail(node, "the body's inputs and outputs do not match the loop's values");
  // Worked value: 2 carried values and 5 body outputs leave 5 - 1 - 2 = 2 scan outputs, so the
  // node must have 4 outputs.
  const std::size_t scanCount = body.outputs.size() - 1 - carriedCount;
  if (out.size() != carriedCount + scanCount) fail(node, "the loop's outputs do not match the body's");
  // With no trip count the loop runs until the condition turns false or the cap fails it; a zero
  // or negative trip count runs no iteration.
  std::int64_t trips = kMaxIterations;
  if (hasInput(in, 0)) {
    if (in[0]->count != 1) fail(node, "the trip count must be one value");
    trips = in[0]->intAt(0);
  }
  bool cond = true;
  if (hasInput(in, 1)) {
    if (in[1]->count != 1) fail(node, "the condition must hold one element");
    cond = loadAsDouble(in[1]->data, in[1]->type, 0) != 0;
  }
  std::vector<Tensor> carried;
  for (std::size_t k = 0; k < carriedCount; ++k) carried.push_back(input(node, in, k + 2));
  std::vector<std::vector<Tensor>> scans(scanCount);
  std::int64_t i = 0;
  // A false initial condition runs no iteration at all; the carried values then pass through
  // unchanged.
  for (; i < trips && cond; ++i) {
    // Reached only when the trip count exceeds the cap.
    if (i >= kMaxIterations) fail(node, "more than " + std::to_string(kMaxIterations) + " iterations");
    std::vector<Tensor> args;
    Tensor iteration = Tensor::allocate(ElementType::i64, {});
    iteration.as<std::int64_t>()[0] = i;
    Tensor condition = Tensor::allocate(ElementType::boolean, {});
    // The body's condition input is always true, since an iteration starts only while `cond`
    // holds.
    condition.as<std::uint8_t>()[0] = 1;
    args.push_back(std::move(iteration));
    args.push_back(std::move(condition));
    for (auto& c : carried) args.push_back(c);
    auto results = runGraph(body, std::move(args), context.slots, context.pool, context.threads);
    // The body's first output is the condition for the next iteration.
    if (results[0].count != 1) fail(node, "the body's condition must hold one element");
    cond = loadAsDouble(results[0].data, results[0].type, 0) != 0;
    for (std::size_t k = 0; k < carriedCount; ++k) carried[k] = std::move(results[k + 1]);
    for (std::size_t s = 0; s < scanCount; ++s) {
      Tensor& v = results[1 + carriedCount + s];
      // Scan parts are stacked later, so each iteration's part must keep the first part's shape
      // and type.
      if (!scans[s].empty() && (scans[s][0].shape != v.shape || scans[s][0].type != v.type))
        fail(node, "scan output " + std::to_string(s) + " changes shape between iterations");
      scans[s].push_back(std::move(v));
    }
  }
  for (std::size_t k = 0; k < carriedCount; ++k) out[k] = std::move(carried[k]);
  for (std::size_t s = 0; s < scanCount; ++s) {
    const auto& parts = scans[s];
    const ValueInfo& info = body.outputs[1 + carriedCount + s];
    // The stacked shape is the iteration count followed by a part's shape: 3 iterations of [2,4]
    // give [3,2,4]; with no iteration it is [0], typed from the body's declared output.
    std::vector<std::int64_t> shape{static_cast<std::int64_t>(parts.size())};
    if (!parts.empty()) shape.insert(shape.end(), parts[0].shape.begin(), parts[0].shape.end());
    Tensor t = Tensor::allocate(parts.empty() ? info.type : parts[0].type, shape);
    std::size_t offset = 0;
    for (const auto& p : parts) {
      // Parts are copied back to back in iteration order, which is their row-major layout under
      // the new leading dimension.
      std::memcpy(static_cast<char*>(t.data) + offset, p.data, p.bytes());
      offset += p.bytes();
    }
    out[carriedCount + s] = std::move(t);
  }
}

void kernelConstantOfShape(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& shapeTensor = input(node, in, 0);
  // Only int64 shapes are accepted; a zero dimension gives an empty tensor.
  if (shapeTensor.type != ElementType::i64) fail(node, "the shape must be int64");
  std::vector<std::int64_t> shape = toInts(shapeTensor);
  for (auto d : shape)
    if (d < 0) fail(node, "negative dimension in " + shapeString(shape));
  ElementType type = ElementType::f32;
  const void* value = nullptr;
  // Without `value` the result is f32 zeros; with it, the attribute's one element sets the type
  // and is copied byte for byte into every slot.
  if (const Attribute* a = node.attr("value")) {
    if (a->t.count != 1) fail(node, "value must hold one element");
    type = a->t.type;
    value = a->t.data;
  }
  Tensor t = Tensor::allocate(type, shape);
  const std::size_t z = sizeOf(type);
  if (value == nullptr) {
    std::memset(t.data, 0, t.bytes());
  } else {
    for (std::int64_t i = 0; i < t.count; ++i)
      std::memcpy(static_cast<char*>(t.data) + static_cast<std::size_t>(i) * z, value, z);
  }
  out[0] = std::move(t);
}

void kernelSize(const Node& node, Inputs in, Outputs& out, RunContext&) {
  Tensor t = Tensor::allocate(ElementType::i64, {});
  // A scalar int64 holding the input's element count.
  t.as<std::int64_t>()[0] = input(node, in, 0).count;
  out[0] = std::move(t);
}

void kernelRange(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& s = input(node, in, 0);
  const Tensor& l = input(node, in, 1);
  const Tensor& d = input(node, in, 2);
  if (s.count != 1 || l.count != 1 || d.count != 1) fail(node, "start, limit and delta must be scalars");
  const double start = loadAsDouble(s.data, s.type, 0), limit = loadAsDouble(l.data, l.type, 0),
               delta = loadAsDouble(d.data, d.type, 0);
  // A zero delta or any infinite or NaN bound is rejected before the length is computed.
  if (delta == 0 || !std::isfinite(start) || !std::isfinite(limit) || !std::isfinite(delta))
    fail(node, "delta must be non-zero and all values finite");
  // Worked value: start 1, limit 10, delta 3 give ceil(3) = 3 elements: 1, 4, 7. start 5, limit 1,
  // delta 1 give ceil(-4), clamped to 0, an empty range.
  const double n = std::max(0.0, std::ceil((limit - start) / delta));
  if (n > 1e9) fail(node, "the range is too long");
  // The output takes start's element type.
  Tensor t = Tensor::allocate(s.type, {static_cast<std::int64_t>(n)});
  const bool integer = !isFloating(s.type);
  for (std::int64_t i = 0; i < t.count; ++i) {
    // Integers accumulate exactly; floats follow start + i * delta.
    const double v = integer
                         ? static_cast<double>(static_cast<std::int64_t>(start) + i * static_cast<std::int64_t>(delta))
                         : start + static_cast<double>(i) * delta;
    storeFromDouble(t.data, t.type, i, v);
  }
  out[0] = std::move(t);
}

namespace {

// How an operand of Where is read along rows of `m` output elements: all of it, one row
// repeated, or one value.
struct Operand {
  // Where this operand's data begins.
  const void* data;
  // rowStride is how far to move per output row and step per element within a row: (m, 1) for a
  // whole operand, (0, 1) for a repeated row, (0, 0) for one value.
  std::int64_t rowStride, step;
};

template <typename T>
void selectRows(const Operand& c, const Operand& x, const Operand& y, T* out, std::int64_t m, std::int64_t r,
                std::int64_t end) {
  // Fills output rows r up to end; row r starts at out + r * m.
  for (; r < end; ++r) {
    const auto* pc = static_cast<const std::uint8_t*>(c.data) + r * c.rowStride;
    const T* px = static_cast<const T*>(x.data) + r * x.rowStride;
    const T* py = static_cast<const T*>(y.data) + r * y.rowStride;
    T* po = out + r * m;
    // Any non-zero condition byte picks x.
    for (std::int64_t j = 0; j < m; ++j) po[j] = pc[j * c.step] ? px[j * x.step] : py[j * y.step];
  }
}

// Where over operands that are each whole, one value, or one row of the output's last
// dimensions repeated (a mask over positions): rows of plain selects, in chunks. False
// for other broadcasts.
bool selectByRows(RunContext& context, const Tensor& c, const Tensor& x, const Tensor& y, Tensor& t) {
  const std::int64_t n = t.count;
  std::int64_t m = 0;  // the row length the repeated operands share
  for (const Tensor* v : {&c, &x, &y}) {
    // Whole and one-value operands fit any row length, so only repeated operands fix `m`.
    if (v->count == n || v->count == 1) continue;
    const std::int64_t row = rowLength(v->shape, t.shape);
    // A zero from rowLength means this operand is not such a row; two repeated operands with
    // different row lengths also fall back to the general path.
    if (row == 0 || (m != 0 && row != m)) return false;
    m = row;
  }
  // Worked value: for shape [8,16,128] the loop takes 128, then 2048, and stops, so m = 2048 and
  // there are 8 rows.
  if (m == 0) {  // no repeated row: rows of the last dimensions, at least a thousand elements
    m = 1;
    for (std::size_t k = t.shape.size(); k > 0 && m < 1024; --k) m *= t.shape[k - 1];
  }
  const std::int64_t rows = n / m;
  // Falls back when m does not divide the element count.
  if (rows * m != n) return false;
  auto operand = [&](const Tensor& v) {
    // When the output has only one element, a one-element operand is taken as whole by the next
    // line instead.
    if (v.count == 1 && n != 1) return Operand{v.data, 0, 0};
    if (v.count == n) return Operand{v.data, m, 1};
    // The remaining case is the repeated row: rowStride 0 makes every row read the same m
    // elements.
    return Operand{v.data, 0, 1};
  };
  const Operand oc = operand(c), ox = operand(x), oy = operand(y);
  // Chunks hold about kElementsPerChunk elements each, and at least one row.
  const std::int64_t grain = std::max<std::int64_t>(1, kElementsPerChunk / m);
  auto run = [&](auto* out) {
    forEachChunk(context, rows, grain, [&](std::int64_t r, std::int64_t e) { selectRows(oc, ox, oy, out, m, r, e); });
  };
  // Elements are copied as raw words by width, so any type of size 1, 2, 4 or 8 works; other sizes
  // fall back to the general path.
  switch (sizeOf(t.type)) {
    case 1: run(t.as<std::uint8_t>()); return true;
    case 2: run(t.as<std::uint16_t>()); return true;
    case 4: run(t.as<std::uint32_t>()); return true;
    case 8: run(t.as<std::uint64_t>()); return true;
    default: return false;
  }
}

}  // namespace

void kernelWhere(const Node& node, Inputs in, Outputs& out, RunContext& context) {
  const Tensor& c = input(node, in, 0);
  const Tensor& x = input(node, in, 1);
  const Tensor& y = input(node, in, 2);
  if (c.type != ElementType::boolean) fail(node, "the condition must be bool");
  if (x.type != y.type) fail(node, "X and Y differ in element type");
  // The output shape is the broadcast of all three operands.
  auto shape = broadcastShapes(node, broadcastShapes(node, c.shape, x.shape), y.shape);
  Tensor t = Tensor::allocate(x.type, shape);
  // An empty output needs no selection and returns at once.
  if (t.count == 0 || selectByRows(context, c, x, y, t)) {
    out[0] = std::move(t);
    return;
  }
  // The general path: per output dimension, how far to move in each operand.
  const auto sc = broadcastStrides(c.shape, shape), sx = broadcastStrides(x.shape, shape),
             sy = broadcastStrides(y.shape, shape);
  const std::size_t z = sizeOf(x.type);
  std::vector<std::int64_t> index(shape.size(), 0);
  // `index` is the output position as a multi-index, kept in step with `o`; each element's offsets
  // are rebuilt from it.
  for (std::int64_t o = 0; o < t.count; ++o) {
    std::int64_t oc = 0, ox = 0, oy = 0;
    for (std::size_t k = 0; k < shape.size(); ++k) {
      oc += index[k] * sc[k];
      ox += index[k] * sx[k];
      oy += index[k] * sy[k];
    }
    const bool pick = c.as<std::uint8_t>()[oc] != 0;
    std::memcpy(static_cast<char*>(t.data) + static_cast<std::size_t>(o) * z,
                static_cast<const char*>(pick ? x.data : y.data) + static_cast<std::size_t>(pick ? ox : oy) * z, z);
    // Advances the index like an odometer, last dimension first, carrying into earlier ones.
    for (std::size_t k = shape.size(); k > 0; --k) {
      if (++index[k - 1] < shape[k - 1]) break;
      index[k - 1] = 0;
    }
  }
  out[0] = std::move(t);
}

void kernelExpand(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& x = input(node, in, 0);
  const Tensor& s = input(node, in, 1);
  if (s.type != ElementType::i64) fail(node, "the shape must be int64");
  const auto requested = toInts(s);
  // Broadcasting lets a requested dimension of 1 keep x's size: x [3,1] expanded by [1,4] gives
  // [3,4].
  auto shape = broadcastShapes(node, x.shape, requested);
  Tensor t = Tensor::allocate(x.type, shape);
  // Reads x through its broadcast strides and writes the output contiguously.
  copyStrided(x.data, x.type, broadcastStrides(x.shape, shape), t.data, t.type, contiguousStrides(shape), shape);
  out[0] = std::move(t);
}

void kernelTile(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& x = input(node, in, 0);
  const Tensor& r = input(node, in, 1);
  if (r.type != ElementType::i64) fail(node, "repeats must be int64");
  const auto repeats = toInts(r);
  // The repeats must give exactly one count per dimension of x.
  if (static_cast<std::int64_t>(repeats.size()) != x.rank()) fail(node, "one repeat per dimension");
  std::vector<std::int64_t> shape(x.shape.size());
  for (std::size_t d = 0; d < shape.size(); ++d) {
    if (repeats[d] < 0) fail(node, "negative repeat");
    // A repeat of 0 gives an empty dimension, and then an output with no elements.
    shape[d] = x.shape[d] * repeats[d];
  }
  Tensor t = Tensor::allocate(x.type, shape);
  const auto inStrides = contiguousStrides(x.shape);
  const std::size_t z = sizeOf(x.type);
  std::vector<std::int64_t> index(shape.size(), 0);
  for (std::int64_t o = 0; o < t.count; ++o) {
    std::int64_t src = 0;
    // Each output index reads the input at index modulo the input size: x [2,3] with repeats [2,1]
    // gives output row 3 read from input row 1. A zero input dimension leaves no output elements,
    // so the modulo never runs with it.
    for (std::size_t k = 0; k < shape.size(); ++k) src += (index[k] % x.shape[k]) * inStrides[k];
    std::memcpy(static_cast<char*>(t.data) + static_cast<std::size_t>(o) * z,
                static_cast<const char*>(x.data) + static_cast<std::size_t>(src) * z, z);
    // The same odometer step as in Where, last dimension first.
    for (std::size_t k = shape.size(); k > 0; --k) {
      if (++index[k - 1] < shape[k - 1]) break;
      index[k - 1] = 0;
    }
  }
  out[0] = std::move(t);
}

}  // namespace platform::ml::internal
