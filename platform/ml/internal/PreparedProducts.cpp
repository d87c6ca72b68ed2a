// Float products with constant weights on oneDNN primitives: MatMul (and Gemm) with a
// fused bias and activation, pointwise convolutions as the same products over time
// steps, and convolutions (a 1-D one as a 2-D one of height 1, so depthwise
// convolutions reach oneDNN's depthwise kernels). Every primitive is single-threaded;
// large ones are cut into blocks (of rows, columns or groups) that the model's
// WorkerPool runs.

#include "platform/ml/internal/PreparedProducts.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <tuple>

#include "platform/dsp/VectorMath.h"
#include "platform/ml/internal/OneDnn.h"
#include "platform/ml/internal/WorkerPool.h"

#include <cblas.h>

namespace platform::ml::internal {

namespace {

using dnnl::memory;
using Tag = memory::format_tag;
using Type = memory::data_type;

void appendActivation(dnnl::post_ops& ops, Activation activation) {
  using dnnl::algorithm;
  switch (activation) {
    case Activation::none: return;
    case Activation::relu: ops.append_eltwise(1.0f, algorithm::eltwise_relu, 0.0f, 0.0f); return;
    case Activation::tanh: ops.append_eltwise(1.0f, algorithm::eltwise_tanh, 0.0f, 0.0f); return;
    case Activation::sigmoid: ops.append_eltwise(1.0f, algorithm::eltwise_logistic, 0.0f, 0.0f); return;
    case Activation::swish: ops.append_eltwise(1.0f, algorithm::eltwise_swish, 1.0f, 0.0f); return;
    case Activation::geluErf: ops.append_eltwise(1.0f, algorithm::eltwise_gelu_erf, 0.0f, 0.0f); return;
    case Activation::geluTanh: ops.append_eltwise(1.0f, algorithm::eltwise_gelu_tanh, 0.0f, 0.0f); return;
  }
}

// A primitive made for one input shape and thread count, and the weights in the
// layout it reads. A convolution may want its input and output in a blocked layout:
// then `toSrc` and `fromDst` reorder them around it.
struct Made {
  dnnl::primitive primitive;
  std::size_t scratchpad = 0;
  std::shared_ptr<const memory> weights;
  memory::desc src, dst;
  bool reorderSrc = false, reorderDst = false;
  dnnl::primitive toSrc, fromDst;
  std::size_t toSrcScratchpad = 0, fromDstScratchpad = 0;
};

// Primitives by shape (made on first use, under the lock: a few at most per node in
// practice, as the row count follows the input's length), and the packed weights,
// reordered once per layout a primitive asks for.
class PrimitiveCache {
 public:
  // Packs the weights (the part of them at `first` along the axis setPlain names, of
  // the desc's dims: columns of a [K, N] matrix, groups of a grouped convolution's,
  // output channels of another's) into `desc`'s layout, once per layout and part.
  using Pack = std::function<std::shared_ptr<const memory>(const memory::desc&, std::int64_t first)>;

  template <typename Make>
  std::shared_ptr<const Made> get(const std::vector<std::int64_t>& key, const Make& make) {
    std::lock_guard lock(mutex_);
    if (auto it = made_.find(key); it != made_.end()) return it->second;
    // Lengths that keep changing would keep adding primitives: start again (callers
    // still running one keep it alive).
    constexpr std::size_t kMaxShapes = 64;
    if (made_.size() >= kMaxShapes) made_.clear();
    auto made = std::make_shared<Made>();
    make(*made, Pack([this](const memory::desc& desc, std::int64_t first) { return packedLocked(desc, first); }));
    made_.emplace(key, made);
    return made;
  }

  void setPlain(memory::desc plain, const void* data, int splitAxis) {
    plain_ = plain;
    plainData_ = data;
    splitAxis_ = splitAxis;
  }

  // Columns of a [K, N] matrix held packed, in every layout and slice.
  std::int64_t packedColumns() {
    std::lock_guard lock(mutex_);
    std::int64_t columns = 0;
    for (const auto& layout : layouts_) columns += std::get<0>(layout).dims().back();
    return columns;
  }

 private:
  std::shared_ptr<const memory> packedLocked(const memory::desc& desc, std::int64_t first) {
    for (const auto& [d, c, m] : layouts_)
      if (d == desc && c == first) return m;
    auto packed = std::make_shared<memory>(desc, onednn::engine());
    memory::desc from = plain_;
    if (first != 0 || desc.dims() != plain_.dims()) {
      memory::dims offsets(plain_.dims().size(), 0);
      offsets[static_cast<std::size_t>(splitAxis_)] = first;
      from = plain_.submemory_desc(desc.dims(), offsets);
    }
    const dnnl::reorder::primitive_desc r(onednn::engine(), from, onednn::engine(), desc, onednn::attributes());
    onednn::execute(dnnl::reorder(r), r.scratchpad_desc().get_size(),
                    {{DNNL_ARG_FROM, onednn::wrap(from, plainData_)}, {DNNL_ARG_TO, *packed}});
    layouts_.emplace_back(desc, first, packed);
    return packed;
  }

  std::mutex mutex_;
  std::map<std::vector<std::int64_t>, std::shared_ptr<const Made>> made_;
  std::vector<std::tuple<memory::desc, std::int64_t, std::shared_ptr<const memory>>> layouts_;
  memory::desc plain_;
  const void* plainData_ = nullptr;
  int splitAxis_ = 0;
};

float geluErf(float x) { return 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752f)); }
float geluTanh(float x) { return 0.5f * x * (1.0f + std::tanh(0.79788456080286536f * (x + 0.044715f * x * x * x))); }

void addBias(float* y, std::int64_t rows, std::int64_t n, const std::vector<float>& bias) {
  if (bias.empty()) return;
  for (std::int64_t i = 0; i < rows; ++i)
    for (std::int64_t j = 0; j < n; ++j) y[i * n + j] += bias[static_cast<std::size_t>(j)];
}

struct MatMulState {
  std::int64_t k = 0, n = 0;
  Tensor weights;  // [K, N] row-major, for single rows (sgemv) and as the source of the packed copies
  std::vector<float> bias;
  Activation activation = Activation::none;
  std::size_t minRank = 0;
  mutable PrimitiveCache cache;
};

struct PointwiseState : MatMulState {
  bool channelsFirstInput = true, channelsFirstOutput = true;
};

struct ConvState {
  Tensor weights;  // as the graph holds them: [M, C/group, (kH,) kW], transposed: [C, M/group, (kH,) kW]
  std::vector<float> bias;
  Activation activation = Activation::none;
  bool transposed = false;  // ConvTranspose
  mutable PrimitiveCache cache;
};

struct IntegerState {
  std::int64_t k = 0, n = 0;
  Tensor weights;                        // int8 [K, N] (uint8 weights shifted by -128)
  std::vector<std::int64_t> columnSums;  // of `weights`
  std::vector<std::int32_t> zeroPoint;   // per column, in the shifted weights' terms
  mutable PrimitiveCache cache;
};

struct QuantizedState {
  std::int64_t k = 0, n = 0;
  Tensor weights;                  // int8 [K, N]: the graph's, or uint8 ones shifted by -128
  std::vector<float> columnSums;   // of `weights`
  std::int32_t rowFactor = 0;      // 128 - zero point for shifted uint8 weights (see below)
  std::vector<float> scale, bias;  // N values each (bias may be empty)
  std::size_t minRank = 0;
  Activation activation = Activation::none;
  mutable PrimitiveCache cache;
};

// Threads worth waking for `flops` of work: a sleeping worker takes tens of microseconds
// to wake, more than a small product takes on one thread.
int threadsFor(double flops, int threads) {
  constexpr double kFlopsPerThread = 4e6;
  return static_cast<int>(std::clamp<double>(flops / kFlopsPerThread, 1.0, std::max(threads, 1)));
}

// Row blocks of a product run on the model's pool, each a single-threaded primitive:
// the weights are packed once and only read, every block has its own scratchpad, and
// idle workers sleep on a condition variable rather than spinning as an OpenMP team
// does under the default wait policy. Blocks are claimed as threads come free, so a
// thread slowed by other work on the machine holds back only its own block.
struct RowBlocks {
  std::int64_t size = 0, count = 1;  // rows per block (the last may be shorter), blocks
};

RowBlocks rowBlocks(const RunContext& context, std::int64_t rows, double flops) {
  const int threads = context.pool ? std::min(threadsFor(flops, context.threads), context.pool->concurrency()) : 1;
  if (threads <= 1 || rows < 2) return {rows, 1};
  // One block per thread: every block reads all the weights, so more blocks cost more
  // memory traffic than the finer balance gains (measured on 188-row products). Sizes
  // are multiples of 8 rows, so a product makes primitives for two row counts at most.
  const std::int64_t wanted = std::min<std::int64_t>(rows, threads);
  std::int64_t size = (rows + wanted - 1) / wanted;
  size = std::min(rows, (size + 7) / 8 * 8);
  return {size, (rows + size - 1) / size};
}

// Columns per column block of a float product (a multiple of oneDNN's packed blocks).
constexpr std::int64_t kColumnBlock = 64;

// Where a block of `width` of a product's n columns is written: straight into the
// output when it spans every column, else into a dense block of its own that finish()
// copies into place (with output rows n apart oneDNN leaves its fast kernels). T is
// the output's element (float, or int32 for integer products).
template <typename T>
class ColumnPart {
 public:
  ColumnPart(std::int64_t rows, std::int64_t width, std::int64_t n) : rows_(rows), width_(width), n_(n) {
    if (width < n) block_ = Tensor::allocate(ElementType::u8, {rows * width * static_cast<std::int64_t>(sizeof(T))});
  }
  T* out(T* place) {
    place_ = place;
    return block_.defined() ? block_.as<T>() : place;
  }
  void finish() {
    if (!block_.defined()) return;
    const T* from = block_.as<T>();
    for (std::int64_t i = 0; i < rows_; ++i) std::copy(from + i * width_, from + (i + 1) * width_, place_ + i * n_);
  }

 private:
  std::int64_t rows_, width_, n_;
  Tensor block_;
  T* place_ = nullptr;
};

// Whether a product of `rows` rows is cut by rows (else by columns, or not at all).
bool cutByRows(const RunContext& context, std::int64_t rows, double flops) {
  return rowBlocks(context, rows, flops).count > 1;
}

// Runs block(first row, rows, first column, columns) for every block of a product of
// `rows` x `n` results, each block on one thread (the pool's or the caller's). Rows
// are cut when there are enough for a block per thread; a product with too few rows
// (8 or fewer) but work for several threads is cut by columns, in multiples of
// kColumnBlock; one too small for either runs whole on the calling thread.
template <typename Block>
void forBlocks(RunContext& context, std::int64_t rows, std::int64_t n, double flops, const Block& block) {
  const RowBlocks blocks = rowBlocks(context, rows, flops);
  if (blocks.count > 1) {
    context.pool->parallelFor(static_cast<int>(blocks.count), [&](int b) {
      const std::int64_t first = b * blocks.size;
      block(first, std::min(blocks.size, rows - first), std::int64_t{0}, n);
    });
    return;
  }
  const int threads = context.pool ? std::min(threadsFor(flops, context.threads), context.pool->concurrency()) : 1;
  const std::int64_t width =
      threads > 1 ? ((n + threads - 1) / threads + kColumnBlock - 1) / kColumnBlock * kColumnBlock : n;
  const std::int64_t columns = (n + width - 1) / width;
  if (columns <= 1) return block(std::int64_t{0}, rows, std::int64_t{0}, n);
  context.pool->parallelFor(static_cast<int>(columns), [&](int b) {
    const std::int64_t column = b * width;
    block(std::int64_t{0}, rows, column, std::min(width, n - column));
  });
}

// The weights of a convolution with `group` groups, or of `block` of them (with one
// group: of `block` output channels), a block the convolution is cut into; 0: all.
memory::desc convWeightsDesc(const Tensor& w, bool any, std::int64_t group, bool transposed, std::int64_t block = 0) {
  const std::int64_t kH = w.rank() == 4 ? w.shape[2] : 1, kW = w.shape.back();
  // ConvTranspose's weights are [in, out / group, ...]: oneDNN's dims are (out, in, ...)
  // in that memory order.
  const std::int64_t outPerGroup = transposed ? w.shape[1] : w.shape[0] / group;
  const std::int64_t inPerGroup = transposed ? w.shape[0] / group : w.shape[1];
  if (group == 1)
    return memory::desc({block == 0 ? outPerGroup : block, inPerGroup, kH, kW}, Type::f32,
                        any          ? Tag::any
                        : transposed ? Tag::iohw
                                     : Tag::oihw);
  return memory::desc({block == 0 ? group : block, outPerGroup, inPerGroup, kH, kW}, Type::f32,
                      any          ? Tag::any
                      : transposed ? Tag::giohw
                                   : Tag::goihw);
}

// ConvTranspose's geometry for explicit pads without output_padding or output_shape
// (what prepareConv takes): out = stride (in - 1) + (k - 1) dilation + 1 - pads.
ConvGeometry transposedGeometry(const Node& node, const Tensor& x, const Tensor& w) {
  if (x.rank() != w.rank()) fail(node, "1-D or 2-D convolutions only");
  const std::int64_t group = node.attrInt("group", 1);
  if (x.shape[1] != w.shape[0]) fail(node, "weights do not fit the input");
  const auto spatial = static_cast<std::size_t>(x.rank() - 2);
  auto ints = [&](const char* key, std::size_t n, std::int64_t fallback) {
    const auto* v = node.attrInts(key);
    std::vector<std::int64_t> r = v ? *v : std::vector<std::int64_t>(n, fallback);
    if (r.size() != n) fail(node, std::string(key) + " does not match the spatial rank");
    return r;
  };
  const auto strides = ints("strides", spatial, 1), dilations = ints("dilations", spatial, 1);
  auto pads = ints("pads", 2 * spatial, 0);
  if (node.attrString("auto_pad", "NOTSET") == "VALID") std::fill(pads.begin(), pads.end(), 0);
  ConvGeometry g;
  g.spatial = static_cast<int>(spatial);
  g.batch = x.shape[0];
  g.inChannels = x.shape[1];
  g.outChannels = w.shape[1] * group;
  g.group = group;
  std::int64_t in[2] = {1, 1}, k[2] = {1, 1}, st[2] = {1, 1}, dl[2] = {1, 1}, pb[2] = {0, 0}, pe[2] = {0, 0},
               o[2] = {1, 1};
  for (std::size_t i = 0; i < spatial; ++i) {
    const std::size_t d = spatial == 2 ? i : 1;
    in[d] = x.shape[2 + i];
    k[d] = w.shape[2 + i];
    st[d] = strides[i];
    dl[d] = dilations[i];
    pb[d] = pads[i];
    pe[d] = pads[i + spatial];
    if (st[d] <= 0 || dl[d] <= 0 || pb[d] < 0 || pe[d] < 0 || st[d] > INT32_MAX || dl[d] > INT32_MAX ||
        pb[d] > INT32_MAX || pe[d] > INT32_MAX)
      fail(node, "invalid geometry");
    o[d] = st[d] * (in[d] - 1) + (k[d] - 1) * dl[d] + 1 - pb[d] - pe[d];
    if (o[d] <= 0) fail(node, "the output would be empty");
  }
  g.inH = in[0], g.inW = in[1], g.kH = k[0], g.kW = k[1], g.outH = o[0], g.outW = o[1];
  g.strideH = st[0], g.strideW = st[1], g.dilH = dl[0], g.dilW = dl[1];
  g.padTop = pb[0], g.padLeft = pb[1], g.padBottom = pe[0], g.padRight = pe[1];
  return g;
}

// x [..., K] times prepared weights [K, N]: the product's shape (with at least `minRank`
// dims) and x's row count. Fails when x's last dimension is not K.
struct ProductShape {
  std::vector<std::int64_t> shape;
  std::int64_t rows = 0;
};
ProductShape productShape(const Node& node, const Tensor& x, const Tensor& weights, std::size_t minRank) {
  if (x.rank() == 0) fail(node, "operands must have at least one dimension");
  if (x.shape.back() != weights.shape[0])
    fail(node, "inner dimensions differ: " + shapeString(x.shape) + " x " + shapeString(weights.shape));
  ProductShape p{x.shape, product(x.shape, 0, x.shape.size() - 1)};
  p.shape.back() = weights.shape[1];
  while (p.shape.size() < minRank) p.shape.insert(p.shape.begin(), 1);
  return p;
}

}  // namespace

void applyActivation(Activation activation, float* y, std::int64_t count) {
  switch (activation) {
    case Activation::none: return;
    case Activation::relu:
      for (std::int64_t i = 0; i < count; ++i) y[i] = y[i] > 0.0f ? y[i] : 0.0f;
      return;
    case Activation::tanh:
      for (std::int64_t i = 0; i < count; ++i) y[i] = std::tanh(y[i]);
      return;
    case Activation::sigmoid:
      for (std::int64_t i = 0; i < count; ++i) y[i] = 1.0f / (1.0f + std::exp(-y[i]));
      return;
    case Activation::swish:
      for (std::int64_t i = 0; i < count; ++i) y[i] = y[i] / (1.0f + std::exp(-y[i]));
      return;
    case Activation::geluErf:
      for (std::int64_t i = 0; i < count; ++i) y[i] = geluErf(y[i]);
      return;
    case Activation::geluTanh:
      for (std::int64_t i = 0; i < count; ++i) y[i] = geluTanh(y[i]);
      return;
  }
}

namespace {

void prepareProduct(MatMulState* state, const Tensor& weights, std::vector<float> bias, Activation activation,
                    std::size_t minRank) {
  state->k = weights.shape[0];
  state->n = weights.shape[1];
  state->weights = weights;
  state->bias = std::move(bias);
  state->activation = activation;
  state->minRank = minRank;
  state->cache.setPlain(memory::desc({state->k, state->n}, Type::f32, Tag::ab), weights.data, 1);
}

}  // namespace

std::shared_ptr<const void> prepareMatMul(const Tensor& weights, std::vector<float> bias, Activation activation,
                                          std::size_t minRank) {
  auto state = std::make_shared<MatMulState>();
  prepareProduct(state.get(), weights, std::move(bias), activation, minRank);
  return state;
}

namespace {

// The rows x K left operand of a prepared float product: dense rows, or (`columnsFirst`)
// a [K, rows] matrix read through its strides, as a pointwise convolution reads its
// channels-first input.
struct LeftOperand {
  const float* data = nullptr;
  bool columnsFirst = false;
};

// y [rows, N] = act(a W + bias) for a prepared product, cut over the model's pool.
void multiplyPrepared(const Node& node, const MatMulState& s, LeftOperand a, std::int64_t rows, float* py,
                      RunContext& context) {
  const std::int64_t k = s.k, n = s.n;
  if (rows == 0 || n == 0) return;
  if (k == 0 || rows == 1) {
    // One row: the weights are read as they are (packing them would cost more than the
    // product), by a loop that streams them faster than sgemv does. (A single column
    // of a [K, 1] matrix is its K values in a row as well.)
    dsp::rowTimesMatrix(a.data, s.weights.as<float>(), static_cast<std::size_t>(k), static_cast<std::size_t>(n),
                        static_cast<std::size_t>(n), py);
    addBias(py, rows, n, s.bias);
    applyActivation(s.activation, py, rows * n);
    return;
  }
  const double flops = 2.0 * static_cast<double>(rows) * static_cast<double>(k) * static_cast<double>(n);
  // Rows [first, first + count) and columns [column, column + width), on this thread.
  auto multiply = [&](std::int64_t first, std::int64_t count, std::int64_t column, std::int64_t width) {
    ColumnPart<float> part(count, width, n);
    const memory::desc src = a.columnsFirst ? memory::desc({count, k}, Type::f32, memory::dims{1, rows})
                                            : memory::desc({count, k}, Type::f32, Tag::ab);
    const memory::desc dst({count, width}, Type::f32, Tag::ab), bias({1, width}, Type::f32, Tag::ab);
    // Strided sources differ by their row count (the stride between channels).
    const auto made =
        s.cache.get({count, column, width, a.columnsFirst ? rows : 0}, [&](Made& m, const PrimitiveCache::Pack& pack) {
          dnnl::primitive_attr attr = onednn::attributes();
          dnnl::post_ops ops;
          appendActivation(ops, s.activation);
          attr.set_post_ops(ops);
          const memory::desc weights({k, width}, Type::f32, Tag::any);
          const auto desc =
              s.bias.empty() ? dnnl::matmul::desc(src, weights, dst) : dnnl::matmul::desc(src, weights, bias, dst);
          const dnnl::matmul::primitive_desc pd(desc, attr, onednn::engine());
          m.primitive = dnnl::matmul(pd);
          m.scratchpad = pd.scratchpad_desc().get_size();
          m.weights = pack(pd.weights_desc(), column);
        });
    const float* left = a.columnsFirst ? a.data + first : a.data + first * k;
    std::unordered_map<int, memory> args{{DNNL_ARG_SRC, onednn::wrap(src, left)},
                                         {DNNL_ARG_WEIGHTS, *made->weights},
                                         {DNNL_ARG_DST, onednn::wrap(dst, part.out(py + first * n + column))}};
    if (!s.bias.empty()) args.emplace(DNNL_ARG_BIAS, onednn::wrap(bias, s.bias.data() + column));
    onednn::execute(made->primitive, made->scratchpad, std::move(args));
    part.finish();
  };
  try {
    // With more than one thread the weights are packed once, in column blocks (one per
    // thread), whatever the row count: every block reads the input and its slice of the
    // weights, where a row block would read all of them (several times the memory
    // traffic once the weights outgrow the cache).
    const int most = context.pool ? std::min(context.threads, context.pool->concurrency()) : 1;
    const std::int64_t width = most > 1 ? ((n + most - 1) / most + kColumnBlock - 1) / kColumnBlock * kColumnBlock : n;
    const std::int64_t columns = (n + width - 1) / width;
    if (columns <= 1) {
      forBlocks(context, rows, n, flops, multiply);
    } else {
      auto block = [&](std::int64_t first, std::int64_t count, std::int64_t b) {
        multiply(first, count, b * width, std::min(width, n - b * width));
      };
      // A few rows cost the time to stream the weights more than the arithmetic: a
      // thread per 4 MB of them (waking workers for less costs more than it gains).
      const double work = rows <= 8 ? 4.0 * static_cast<double>(k) * static_cast<double>(n) : flops;
      const int threads = std::min(threadsFor(work, context.threads), most);
      if (threads <= 1) {
        // Too little work to wake the workers: the blocks one after the other.
        for (std::int64_t b = 0; b < columns; ++b) block(0, rows, b);
      } else if (columns >= threads) {
        context.pool->parallelFor(threads, [&](int t) {
          for (std::int64_t b = t * columns / threads; b < (t + 1) * columns / threads; ++b) block(0, rows, b);
        });
      } else {
        // Fewer column blocks than threads: the rows are cut too, in multiples of 8.
        const std::int64_t wanted = std::min<std::int64_t>(rows, threads / columns);
        const std::int64_t size = std::min(rows, ((rows + wanted - 1) / wanted + 7) / 8 * 8);
        const std::int64_t rowBlocks = (rows + size - 1) / size;
        context.pool->parallelFor(static_cast<int>(rowBlocks * columns), [&](int task) {
          const std::int64_t first = task / columns * size;
          block(first, std::min(size, rows - first), task % columns);
        });
      }
    }
  } catch (const dnnl::error& e) {
    fail(node, std::string("product failed: ") + e.what());
  }
}

}  // namespace

void kernelPreparedMatMul(const Node& node, Inputs in, Outputs& out, RunContext& context) {
  const auto& s = *static_cast<const MatMulState*>(node.prepared.get());
  const Tensor& a = input(node, in, 0);
  if (a.type != ElementType::f32) fail(node, "operands of different element types");
  const ProductShape result = productShape(node, a, s.weights, s.minRank);
  Tensor y = Tensor::allocate(ElementType::f32, result.shape);
  multiplyPrepared(node, s, {a.as<float>(), false}, result.rows, y.as<float>(), context);
  out[0] = std::move(y);
}

std::shared_ptr<const void> preparePointwiseConv(const Tensor& weights, std::vector<float> bias, Activation activation,
                                                 bool channelsFirstInput, bool channelsFirstOutput) {
  // W^T [C, M], the right operand of the product over time steps.
  const std::int64_t m = weights.shape[0], c = weights.shape[1];
  Tensor transposed = Tensor::allocateLoaded(ElementType::f32, {c, m});
  for (std::int64_t j = 0; j < m; ++j)
    for (std::int64_t p = 0; p < c; ++p) transposed.as<float>()[p * m + j] = weights.as<float>()[j * c + p];
  auto state = std::make_shared<PointwiseState>();
  prepareProduct(state.get(), transposed, std::move(bias), activation, 0);
  state->channelsFirstInput = channelsFirstInput;
  state->channelsFirstOutput = channelsFirstOutput;
  return state;
}

void kernelPreparedPointwiseConv(const Node& node, Inputs in, Outputs& out, RunContext& context) {
  const auto& s = *static_cast<const PointwiseState*>(node.prepared.get());
  const Tensor& x = input(node, in, 0);
  if (x.type != ElementType::f32) fail(node, "only float convolutions are supported");
  if (x.rank() != 3) fail(node, "the input must be [N, C, W], got " + shapeString(x.shape));
  const std::int64_t batch = x.shape[0], channels = x.shape[s.channelsFirstInput ? 1 : 2],
                     frames = x.shape[s.channelsFirstInput ? 2 : 1], m = s.n;
  if (channels != s.k) fail(node, "weights do not fit the input");
  Tensor rows = Tensor::allocate(ElementType::f32, {batch, frames, m});
  if (s.channelsFirstInput) {
    for (std::int64_t b = 0; b < batch; ++b)
      multiplyPrepared(node, s, {x.as<float>() + b * channels * frames, true}, frames,
                       rows.as<float>() + b * frames * m, context);
  } else {
    multiplyPrepared(node, s, {x.as<float>(), false}, batch * frames, rows.as<float>(), context);
  }
  if (!s.channelsFirstOutput) {
    out[0] = std::move(rows);
    return;
  }
  // y [b, j, t] = rows [b, t, j]
  Tensor y = Tensor::allocate(ElementType::f32, {batch, m, frames});
  const std::vector<std::int64_t> strides{frames * m, 1, m};
  if (!transposeTiled(context, rows.data, sizeof(float), strides, y.data, y.shape))
    copyStrided(rows.data, ElementType::f32, strides, y.data, ElementType::f32, contiguousStrides(y.shape), y.shape);
  out[0] = std::move(y);
}

double packedWeightCopies(const Node& node) {
  if (node.kernel != kernelPreparedMatMul && node.kernel != kernelPreparedGemm) return 0;
  const auto& s = *static_cast<const MatMulState*>(node.prepared.get());
  return s.n == 0 ? 0 : static_cast<double>(s.cache.packedColumns()) / static_cast<double>(s.n);
}

void kernelPreparedGemm(const Node& node, Inputs in, Outputs& out, RunContext& context) {
  if (input(node, in, 0).rank() != 2) fail(node, "A and B must be matrices");
  kernelPreparedMatMul(node, in, out, context);
}

std::shared_ptr<const void> prepareConv(const Tensor& weights, std::int64_t group, std::vector<float> bias,
                                        Activation activation, bool transposed) {
  auto state = std::make_shared<ConvState>();
  state->weights = weights;
  state->transposed = transposed;
  state->cache.setPlain(convWeightsDesc(weights, false, group, transposed), weights.data, 0);
  state->bias = std::move(bias);
  state->activation = activation;
  return state;
}

void kernelPreparedConv(const Node& node, Inputs in, Outputs& out, RunContext& context) {
  const auto& s = *static_cast<const ConvState*>(node.prepared.get());
  const Tensor& x = input(node, in, 0);
  if (x.type != ElementType::f32) fail(node, "only float convolutions are supported");
  const ConvGeometry g = s.transposed ? transposedGeometry(node, x, s.weights) : convGeometry(node, x, s.weights.shape);
  std::vector<std::int64_t> shape{g.batch, g.outChannels};
  if (g.spatial == 2) shape.push_back(g.outH);
  shape.push_back(g.outW);
  Tensor y = Tensor::allocate(ElementType::f32, shape);
  if (y.count == 0) {
    out[0] = std::move(y);
    return;
  }
  const double flops = s.transposed ? 2.0 * static_cast<double>(x.count) * static_cast<double>(g.outChannels / g.group)
                                    : 2.0 * static_cast<double>(y.count) * static_cast<double>(g.inChannels / g.group);
  // Groups are independent, and so are the output channels of one group: a grouped
  // convolution (a depthwise one above all) is cut into blocks of whole groups, any
  // other (ConvTranspose too) into blocks of output channels, each reading all of x. A
  // block holds a multiple of 16 of them (a vector of channels) and is a single-threaded
  // primitive on the pool with its slice of the weights and bias.
  const bool byChannel = g.group == 1;
  const std::int64_t units = byChannel ? g.outChannels : g.group;
  const std::int64_t inPerGroup = g.inChannels / g.group, outPerUnit = g.outChannels / units;
  const int threads = context.pool ? std::min(threadsFor(flops * static_cast<double>(g.kH * g.kW), context.threads),
                                              context.pool->concurrency())
                                   : 1;
  constexpr std::int64_t kBlockUnit = 16;
  std::int64_t perBlock = units;
  if (threads > 1)
    perBlock = std::min(units, ((units + threads - 1) / threads + kBlockUnit - 1) / kBlockUnit * kBlockUnit);
  const std::int64_t blocks = (units + perBlock - 1) / perBlock;
  const std::int64_t inPlane = g.inH * g.inW, outPlane = g.outH * g.outW;

  // Groups (output channels) [first, first + count) on this thread: their channels of x
  // and y as strided plain memory, reordered to and from the layout the primitive reads
  // when it wants another.
  auto convolve = [&](std::int64_t first, std::int64_t count) {
    const std::int64_t inChannels = byChannel ? g.inChannels : count * inPerGroup, outChannels = count * outPerUnit;
    const memory::desc plainSrc({g.batch, inChannels, g.inH, g.inW}, Type::f32,
                                memory::dims{g.inChannels * inPlane, inPlane, g.inW, 1});
    const memory::desc plainDst({g.batch, outChannels, g.outH, g.outW}, Type::f32,
                                memory::dims{g.outChannels * outPlane, outPlane, g.outW, 1});
    const auto made = s.cache.get(
        {g.batch, g.inChannels, g.inH, g.inW, first, count}, [&](Made& m, const PrimitiveCache::Pack& pack) {
          dnnl::primitive_attr attr = onednn::attributes();
          dnnl::post_ops ops;
          appendActivation(ops, s.activation);
          attr.set_post_ops(ops);
          const memory::desc weights = convWeightsDesc(s.weights, true, g.group, s.transposed, count);
          const memory::dims strides{g.strideH, g.strideW}, dilation{g.dilH - 1, g.dilW - 1},
              padBegin{g.padTop, g.padLeft}, padEnd{g.padBottom, g.padRight};
          auto describe = [&](Tag layout) -> dnnl::primitive_desc {
            const memory::desc src({g.batch, inChannels, g.inH, g.inW}, Type::f32, layout);
            const memory::desc dst({g.batch, outChannels, g.outH, g.outW}, Type::f32, layout);
            const memory::desc bias = s.bias.empty() ? memory::desc() : memory::desc({outChannels}, Type::f32, Tag::a);
            const auto kind = dnnl::prop_kind::forward_inference;
            if (s.transposed)
              return dnnl::deconvolution_forward::primitive_desc(
                  dnnl::deconvolution_forward::desc(kind, dnnl::algorithm::deconvolution_direct, src, weights, bias,
                                                    dst, strides, dilation, padBegin, padEnd),
                  attr, onednn::engine());
            return dnnl::convolution_forward::primitive_desc(
                dnnl::convolution_forward::desc(kind, dnnl::algorithm::convolution_direct, src, weights, bias, dst,
                                                strides, dilation, padBegin, padEnd),
                attr, onednn::engine());
          };
          // Depthwise: channels in blocks of the vector width reach the direct depthwise
          // kernel, several times faster (reorders included) than the layout oneDNN
          // picks by itself (channels last) or the plain one (a product per channel).
          dnnl::primitive_desc pd;
          if (!s.transposed && g.group > 1 && g.group == g.inChannels) {
            try {
              pd = describe(onednn::hasAvx512() ? Tag::nChw16c : Tag::nChw8c);
            } catch (const dnnl::error&) {
              pd = {};
            }
          }
          if (!pd) pd = describe(Tag::any);
          m.primitive = dnnl::primitive(pd);
          m.scratchpad = pd.scratchpad_desc().get_size();
          m.weights = pack(pd.weights_desc(), first);
          m.src = pd.src_desc();
          m.dst = pd.dst_desc();
          m.reorderSrc = m.src != plainSrc;
          m.reorderDst = m.dst != plainDst;
          if (m.reorderSrc) {
            const dnnl::reorder::primitive_desc r(onednn::engine(), plainSrc, onednn::engine(), m.src,
                                                  onednn::attributes());
            m.toSrc = dnnl::reorder(r);
            m.toSrcScratchpad = r.scratchpad_desc().get_size();
          }
          if (m.reorderDst) {
            const dnnl::reorder::primitive_desc r(onednn::engine(), m.dst, onednn::engine(), plainDst,
                                                  onednn::attributes());
            m.fromDst = dnnl::reorder(r);
            m.fromDstScratchpad = r.scratchpad_desc().get_size();
          }
        });
    memory src = onednn::wrap(plainSrc, x.as<float>() + (byChannel ? 0 : first * inPerGroup * inPlane));
    const memory dst = onednn::wrap(plainDst, y.as<float>() + first * outPerUnit * outPlane);
    Tensor srcBlocked, dstBlocked;
    if (made->reorderSrc) {
      srcBlocked = Tensor::allocate(ElementType::u8, {static_cast<std::int64_t>(made->src.get_size())});
      memory blocked = onednn::wrap(made->src, srcBlocked.data);
      onednn::execute(made->toSrc, made->toSrcScratchpad, {{DNNL_ARG_FROM, src}, {DNNL_ARG_TO, blocked}});
      src = blocked;
    }
    memory convDst = dst;
    if (made->reorderDst) {
      dstBlocked = Tensor::allocate(ElementType::u8, {static_cast<std::int64_t>(made->dst.get_size())});
      convDst = onednn::wrap(made->dst, dstBlocked.data);
    }
    std::unordered_map<int, memory> args{
        {DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, *made->weights}, {DNNL_ARG_DST, convDst}};
    if (!s.bias.empty())
      args.emplace(DNNL_ARG_BIAS,
                   onednn::wrap(memory::desc({outChannels}, Type::f32, Tag::a), s.bias.data() + first * outPerUnit));
    onednn::execute(made->primitive, made->scratchpad, std::move(args));
    if (made->reorderDst)
      onednn::execute(made->fromDst, made->fromDstScratchpad, {{DNNL_ARG_FROM, convDst}, {DNNL_ARG_TO, dst}});
  };
  try {
    if (blocks <= 1) {
      convolve(0, units);
    } else {
      context.pool->parallelFor(static_cast<int>(blocks), [&](int b) {
        const std::int64_t first = b * perBlock;
        convolve(first, std::min(perBlock, units - first));
      });
    }
  } catch (const dnnl::error& e) {
    fail(node, std::string("convolution failed: ") + e.what());
  }
  out[0] = std::move(y);
}

std::shared_ptr<const void> prepareDynamicQuantizedMatMul(const QuantizedWeights& q, std::size_t minRank) {
  // Without VNNI oneDNN multiplies u8 x s8 in pairs summed in 16 bits, which saturate:
  // not the exact product. Those CPUs keep the graph's own integer product.
  if (!onednn::hasVnni()) return nullptr;
  const Tensor& w = *q.weights;
  auto state = std::make_shared<QuantizedState>();
  const std::int64_t k = w.shape[0], n = w.shape[1];
  state->k = k;
  state->n = n;
  state->minRank = minRank;
  // oneDNN multiplies uint8 by int8. With W' = W - shift the weights oneDNN reads and x's
  // zero point xz, sum_k (xq - xz)(W - wz) =
  //   sum_k xq W' - xz colsum(W') + (shift - wz)(rowsum(xq) - K xz),
  // the second term per column, the third per row: both added after the product.
  const std::int32_t shift = w.type == ElementType::u8 ? 128 : 0;
  std::vector<std::int32_t> zero(static_cast<std::size_t>(n), 0);
  if (q.zeroPoint)
    for (std::int64_t j = 0; j < n; ++j)
      zero[static_cast<std::size_t>(j)] =
          static_cast<std::int32_t>(q.zeroPoint->intAt(q.zeroPoint->count == 1 ? 0 : j));
  for (std::int64_t j = 1; j < n; ++j)
    if (zero[static_cast<std::size_t>(j)] != zero[0]) {
      // Per-column zero points make the row term differ by column. Symmetric int8
      // weights (zero point 0) are what quantizers emit; others keep the general path.
      return nullptr;
    }
  state->rowFactor = n > 0 ? shift - zero[0] : 0;
  if (shift) {
    state->weights = Tensor::allocateLoaded(ElementType::i8, w.shape);
    for (std::int64_t i = 0; i < w.count; ++i)
      state->weights.as<std::int8_t>()[i] = static_cast<std::int8_t>(w.as<std::uint8_t>()[i] ^ 0x80);
  } else {
    state->weights = w;
  }
  std::vector<std::int64_t> sums(static_cast<std::size_t>(n), 0);
  const auto* pw = state->weights.as<std::int8_t>();
  for (std::int64_t p = 0; p < k; ++p)
    for (std::int64_t j = 0; j < n; ++j) sums[static_cast<std::size_t>(j)] += pw[p * n + j];
  state->columnSums.assign(sums.begin(), sums.end());
  state->scale.resize(static_cast<std::size_t>(n));
  for (std::int64_t j = 0; j < n; ++j)
    state->scale[static_cast<std::size_t>(j)] =
        static_cast<float>(loadAsDouble(q.scale->data, q.scale->type, q.scale->count == 1 ? 0 : j));
  state->bias = q.bias;
  state->activation = q.activation;
  state->cache.setPlain(memory::desc({k, n}, Type::s8, Tag::ab), state->weights.data, 1);
  return state;
}

void kernelDynamicQuantizedMatMul(const Node& node, Inputs in, Outputs& out, RunContext& context) {
  const auto& s = *static_cast<const QuantizedState*>(node.prepared.get());
  const Tensor& x = input(node, in, 0);
  if (x.type != ElementType::f32) fail(node, "x must be float");
  const std::int64_t k = s.k, n = s.n;
  const ProductShape result = productShape(node, x, s.weights, s.minRank);
  const std::int64_t rows = result.rows;
  const std::vector<std::int64_t>& shape = result.shape;
  const DynamicQuantization q = dynamicQuantization(node, x.as<float>(), x.count);
  Tensor y = Tensor::allocate(ElementType::f32, shape);
  if (y.count == 0) {
    out[0] = std::move(y);
    return;
  }
  float* py = y.as<float>();
  const auto xz = static_cast<float>(q.zeroPoint);
  // Per column: -xz colsum(W'), and x's scale times the weights' scale (one rounding,
  // as the graph's own Mul of the two scales).
  Tensor columns = Tensor::allocate(ElementType::f32, {2, n});
  float* columnTerm = columns.as<float>();
  float* scale = columnTerm + n;
  for (std::int64_t j = 0; j < n; ++j) {
    columnTerm[j] = -xz * s.columnSums[static_cast<std::size_t>(j)];
    scale[j] = q.scale * s.scale[static_cast<std::size_t>(j)];
  }
  if (k == 0) {
    std::fill(py, py + y.count, 0.0f);
    addBias(py, rows, n, s.bias);
    applyActivation(s.activation, py, y.count);
    out[0] = std::move(y);
    return;
  }
  Tensor xq = Tensor::allocate(ElementType::u8, {rows, k});
  Tensor rowTerm;
  if (s.rowFactor != 0) rowTerm = Tensor::allocate(ElementType::f32, {rows, 1});
  const double flops = 2.0 * static_cast<double>(rows) * static_cast<double>(k) * static_cast<double>(n);
  // Rows [first, first + count) of x quantized, with their row terms.
  auto quantizeRows = [&](std::int64_t first, std::int64_t count) {
    std::uint8_t* pq = xq.as<std::uint8_t>() + first * k;
    quantizeDynamic(x.as<float>() + first * k, count * k, q, pq);
    if (s.rowFactor == 0) return;
    float* pr = rowTerm.as<float>() + first;
    for (std::int64_t i = 0; i < count; ++i) {
      std::int64_t sum = 0;
      for (std::int64_t p = 0; p < k; ++p) sum += pq[i * k + p];
      pr[i] = static_cast<float>(s.rowFactor * (sum - k * static_cast<std::int64_t>(q.zeroPoint)));
    }
  };
  // Cut by rows, each block quantizes its own rows; cut by columns, every block reads
  // all of them, quantized first.
  const bool byRows = cutByRows(context, rows, flops);
  if (!byRows) quantizeRows(0, rows);
  // Rows [first, first + count) and columns [column, column + width), on this thread.
  auto multiply = [&](std::int64_t first, std::int64_t count, std::int64_t column, std::int64_t width) {
    if (byRows) quantizeRows(first, count);
    const std::uint8_t* pq = xq.as<std::uint8_t>() + first * k;
    const float* pr = s.rowFactor != 0 ? rowTerm.as<float>() + first : nullptr;
    ColumnPart<float> part(count, width, n);
    const memory::desc src({count, k}, Type::u8, Tag::ab), dst({count, width}, Type::f32, Tag::ab);
    const memory::desc perColumn({1, width}, Type::f32, Tag::ab), perRow({count, 1}, Type::f32, Tag::ab);
    const auto made = s.cache.get({count, column, width}, [&](Made& m, const PrimitiveCache::Pack& pack) {
      dnnl::primitive_attr attr = onednn::attributes();
      dnnl::post_ops ops;
      ops.append_binary(dnnl::algorithm::binary_add, perColumn);
      if (s.rowFactor != 0) ops.append_binary(dnnl::algorithm::binary_add, perRow);
      ops.append_binary(dnnl::algorithm::binary_mul, perColumn);
      if (!s.bias.empty()) ops.append_binary(dnnl::algorithm::binary_add, perColumn);
      appendActivation(ops, s.activation);
      attr.set_post_ops(ops);
      const memory::desc weights({k, width}, Type::s8, Tag::any);
      const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(src, weights, dst), attr, onednn::engine());
      m.primitive = dnnl::matmul(pd);
      m.scratchpad = pd.scratchpad_desc().get_size();
      m.weights = pack(pd.weights_desc(), column);
    });
    std::unordered_map<int, memory> args{{DNNL_ARG_SRC, onednn::wrap(src, pq)},
                                         {DNNL_ARG_WEIGHTS, *made->weights},
                                         {DNNL_ARG_DST, onednn::wrap(dst, part.out(py + first * n + column))}};
    int post = 0;
    auto postArg = [&](const memory::desc& desc, const void* data) {
      args.emplace(DNNL_ARG_ATTR_MULTIPLE_POST_OP(post) | DNNL_ARG_SRC_1, onednn::wrap(desc, data));
      ++post;
    };
    postArg(perColumn, columnTerm + column);
    if (pr) postArg(perRow, pr);
    postArg(perColumn, scale + column);
    if (!s.bias.empty()) postArg(perColumn, s.bias.data() + column);
    onednn::execute(made->primitive, made->scratchpad, std::move(args));
    part.finish();
  };
  try {
    forBlocks(context, rows, n, flops, multiply);
  } catch (const dnnl::error& e) {
    fail(node, std::string("integer product failed: ") + e.what());
  }
  out[0] = std::move(y);
}

std::shared_ptr<const void> prepareIntegerMatMul(const Tensor& w, const Tensor* zeroPoint) {
  auto state = std::make_shared<IntegerState>();
  const std::int64_t k = w.shape[0], n = w.shape[1];
  state->k = k;
  state->n = n;
  const std::int32_t shift = w.type == ElementType::u8 ? -128 : 0;
  if (shift) {
    state->weights = Tensor::allocateLoaded(ElementType::i8, w.shape);
    for (std::int64_t i = 0; i < w.count; ++i)
      state->weights.as<std::int8_t>()[i] = static_cast<std::int8_t>(w.as<std::uint8_t>()[i] ^ 0x80);
  } else {
    state->weights = w;
  }
  state->columnSums.assign(static_cast<std::size_t>(n), 0);
  const auto* pw = state->weights.as<std::int8_t>();
  for (std::int64_t p = 0; p < k; ++p)
    for (std::int64_t j = 0; j < n; ++j) state->columnSums[static_cast<std::size_t>(j)] += pw[p * n + j];
  state->zeroPoint.resize(static_cast<std::size_t>(n));
  for (std::int64_t j = 0; j < n; ++j)
    state->zeroPoint[static_cast<std::size_t>(j)] =
        (zeroPoint ? static_cast<std::int32_t>(zeroPoint->intAt(zeroPoint->count == 1 ? 0 : j)) : 0) + shift;
  state->cache.setPlain(memory::desc({k, n}, Type::s8, Tag::ab), state->weights.data, 1);
  return state;
}

namespace {

// sum_k (A - za)(B - zb) exactly: A' = A shifted to uint8, B' the shifted weights, then
// sum (A' - za')(B' - zb') = A'B' - za' colsum(B') - zb' rowsum(A') + K za' zb'.
Tensor preparedIntegerProduct(const Node& node, const Tensor& a, std::vector<std::int32_t> za, RunContext& context) {
  const auto& s = *static_cast<const IntegerState*>(node.prepared.get());
  if (a.type != ElementType::u8 && a.type != ElementType::i8) fail(node, "operands must be int8 or uint8");
  if (a.rank() == 0) fail(node, "operands must have at least one dimension");
  const std::int64_t k = s.k, n = s.n;
  if (a.shape.back() != k)
    fail(node, "inner dimensions differ: " + shapeString(a.shape) + " x " + shapeString(s.weights.shape));
  const std::int64_t m = a.rank() > 1 ? a.shape[a.shape.size() - 2] : 1;
  if (za.size() != 1 && static_cast<std::int64_t>(za.size()) != m) fail(node, "a_zero_point needs 1 or M values");
  std::vector<std::int64_t> shape = a.shape;
  shape.back() = n;
  const std::int64_t rows = product(a.shape, 0, a.shape.size() - 1);
  Tensor c = Tensor::allocate(ElementType::i32, shape);
  if (c.count == 0) return c;
  const std::int32_t aShift = a.type == ElementType::i8 ? 128 : 0;
  Tensor shifted;
  const auto* au = static_cast<const std::uint8_t*>(a.data);
  if (aShift) {
    shifted = Tensor::allocate(ElementType::u8, {rows, k});
    for (std::int64_t i = 0; i < a.count; ++i) shifted.as<std::uint8_t>()[i] = static_cast<std::uint8_t>(au[i] ^ 0x80);
    au = shifted.as<std::uint8_t>();
  }
  std::int32_t* pc = c.as<std::int32_t>();
  const double flops = 2.0 * static_cast<double>(rows) * static_cast<double>(k) * static_cast<double>(n);
  try {
    auto multiply = [&](const std::uint8_t* left, std::int32_t* out) {
      forBlocks(context, rows, n, flops,
                [&](std::int64_t first, std::int64_t count, std::int64_t column, std::int64_t width) {
                  ColumnPart<std::int32_t> part(count, width, n);
                  const memory::desc src({count, k}, Type::u8, Tag::ab), dst({count, width}, Type::s32, Tag::ab);
                  const auto made =
                      s.cache.get({count, column, width}, [&](Made& prepared, const PrimitiveCache::Pack& pack) {
                        const dnnl::matmul::primitive_desc pd(
                            dnnl::matmul::desc(src, memory::desc({k, width}, Type::s8, Tag::any), dst),
                            onednn::attributes(), onednn::engine());
                        prepared.primitive = dnnl::matmul(pd);
                        prepared.scratchpad = pd.scratchpad_desc().get_size();
                        prepared.weights = pack(pd.weights_desc(), column);
                      });
                  onednn::execute(made->primitive, made->scratchpad,
                                  {{DNNL_ARG_SRC, onednn::wrap(src, left + first * k)},
                                   {DNNL_ARG_WEIGHTS, *made->weights},
                                   {DNNL_ARG_DST, onednn::wrap(dst, part.out(out + first * n + column))}});
                  part.finish();
                });
    };
    if (onednn::hasVnni()) {
      multiply(au, pc);
    } else {
      // Without VNNI pairs of u8 x s8 are summed in 16 bits and saturate: A in nibbles.
      Tensor high = Tensor::allocate(ElementType::u8, {rows, k}), low = Tensor::allocate(ElementType::u8, {rows, k});
      for (std::int64_t i = 0; i < rows * k; ++i) {
        high.as<std::uint8_t>()[i] = static_cast<std::uint8_t>(au[i] >> 4);
        low.as<std::uint8_t>()[i] = static_cast<std::uint8_t>(au[i] & 15);
      }
      Tensor lowProduct = Tensor::allocate(ElementType::i32, {rows, n});
      multiply(high.as<std::uint8_t>(), pc);
      multiply(low.as<std::uint8_t>(), lowProduct.as<std::int32_t>());
      for (std::int64_t i = 0; i < rows * n; ++i)
        pc[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(pc[i]) * 16u +
                                          static_cast<std::uint32_t>(lowProduct.as<std::int32_t>()[i]));
    }
  } catch (const dnnl::error& e) {
    fail(node, std::string("integer product failed: ") + e.what());
  }
  for (std::int64_t i = 0; i < rows; ++i) {
    std::int64_t rowSum = 0;
    for (std::int64_t p = 0; p < k; ++p) rowSum += au[i * k + p];
    const std::int64_t zai = (za.size() == 1 ? za[0] : za[static_cast<std::size_t>(i % m)]) + aShift;
    for (std::int64_t j = 0; j < n; ++j) {
      const std::int64_t zbj = s.zeroPoint[static_cast<std::size_t>(j)];
      const std::int64_t v = static_cast<std::int64_t>(pc[i * n + j]) -
                             zai * s.columnSums[static_cast<std::size_t>(j)] - zbj * rowSum + k * zai * zbj;
      pc[i * n + j] = static_cast<std::int32_t>(v);  // wraps like the int32 accumulator it stands for
    }
  }
  return c;
}

}  // namespace

void kernelPreparedMatMulInteger(const Node& node, Inputs in, Outputs& out, RunContext& context) {
  const Tensor& a = input(node, in, 0);
  out[0] = preparedIntegerProduct(node, a, zeroPoints(node, in, 2, a.type), context);
}

void kernelPreparedQLinearMatMul(const Node& node, Inputs in, Outputs& out, RunContext& context) {
  const Tensor& a = input(node, in, 0);
  const Tensor acc = preparedIntegerProduct(node, a, zeroPoints(node, in, 2, a.type), context);
  out[0] = requantizeQLinear(node, in, acc);
}

}  // namespace platform::ml::internal
