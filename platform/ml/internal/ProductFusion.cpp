// Products with constant weights become prepared products (PreparedProducts.h): MatMul
// and Gemm with the bias Add and the activation after them, Conv with its bias and
// activation, and the dynamically quantized product pattern quantizers write.
//
// A pointwise 1-D Conv is a product over time steps: it takes in a Transpose[0,2,1]
// before it (it then reads [B, T, C] rows) and one after it (it then writes [B, T, M]
// rows), so that a channels-first convolution module between products keeps its data
// in rows: Transpose -> Conv(k 1) -> Transpose is one product, and neither Transpose
// is left.

#include <algorithm>

#include "platform/ml/internal/GraphRewrite.h"
#include "platform/ml/internal/OneDnn.h"
#include "platform/ml/internal/PreparedProducts.h"

namespace platform::ml::internal {

namespace {

struct Rewriter {
  Graph& graph;
  SlotUses uses;
  std::vector<std::vector<int>> readersOf;  // node indices reading each slot (one entry per input read)
  std::vector<int> remaining;               // reads left once fused nodes are gone
  std::vector<bool> drop;

  explicit Rewriter(Graph& g) : graph(g), uses(g), readersOf(static_cast<std::size_t>(g.slotCount)) {
    for (std::size_t i = 0; i < g.nodes.size(); ++i)
      for (int s : g.nodes[i].inputs)
        if (s >= 0) readersOf[static_cast<std::size_t>(s)].push_back(static_cast<int>(i));
    remaining = uses.readers;
    drop.assign(g.nodes.size(), false);
  }

  const Node& at(int index) const { return graph.nodes[static_cast<std::size_t>(index)]; }
  const Tensor* constant(int slot) const { return slot < 0 ? nullptr : uses.constant[static_cast<std::size_t>(slot)]; }
  // The one node reading `slot`, when it is read once and is no graph output.
  int onlyReader(int slot) const {
    const auto s = static_cast<std::size_t>(slot);
    if (slot < 0 || uses.readers[s] != 1 || uses.isOutput[s] || readersOf[s].size() != 1) return -1;
    return drop[static_cast<std::size_t>(readersOf[s][0])] ? -1 : readersOf[s][0];
  }
  // The other input of a two-input node reading `slot`.
  static int otherInput(const Node& node, int slot) {
    if (node.inputs.size() != 2) return -1;
    return node.inputs[0] == slot ? node.inputs[1] : node.inputs[0];
  }

  // What follows a product: Add of a constant along the last axis (when `bias` is
  // wanted), then one activation. Fills `chain` with the nodes taken and moves `out`.
  struct Tail {
    std::vector<int> chain;
    int out = -1;
    std::vector<float> bias;
    std::size_t biasRank = 0;
    Activation activation = Activation::none;
    std::string name;
  };
  void follow(Tail& t, std::int64_t n, bool bias) {
    if (bias) {
      const int r = onlyReader(t.out);
      if (r >= 0 && at(r).op == "Add" && at(r).inputs.size() == 2 && at(r).inputs[0] != at(r).inputs[1]) {
        const Tensor* c = constant(otherInput(at(r), t.out));
        bool fits = c && c->type == ElementType::f32 && (c->count == n || c->count == 1);
        for (std::size_t d = 0; fits && d + 1 < c->shape.size(); ++d) fits = c->shape[d] == 1;
        if (fits && c->count == n && c->rank() == 0) fits = n == 1;
        if (fits) {
          for (std::int64_t j = 0; j < n; ++j) {
            const float v = c->as<float>()[c->count == 1 ? 0 : j];
            if (t.bias.empty()) t.bias.assign(static_cast<std::size_t>(n), 0.0f);
            t.bias[static_cast<std::size_t>(j)] += v;
          }
          t.biasRank = static_cast<std::size_t>(c->rank());
          t.chain.push_back(r);
          t.out = at(r).outputs[0];
          t.name += "+Add";
        }
      }
    }
    const int r = onlyReader(t.out);
    if (r >= 0) {
      const Node& a = at(r);
      Activation act = Activation::none;
      if (a.op == "Relu") act = Activation::relu;
      else if (a.op == "Tanh") act = Activation::tanh;
      else if (a.op == "Sigmoid") act = Activation::sigmoid;
      else if (a.op == "Gelu")
        act = a.attrString("approximate", "none") == "tanh" ? Activation::geluTanh : Activation::geluErf;
      if (act != Activation::none && a.inputs.size() == 1 && a.outputs.size() == 1) {
        t.activation = act;
        t.chain.push_back(r);
        t.out = a.outputs[0];
        t.name += "+" + a.op;
        return;
      }
    }
    // x * Sigmoid(x): x read by exactly the Sigmoid and the Mul.
    const auto s = static_cast<std::size_t>(t.out);
    if (uses.readers[s] != 2 || uses.isOutput[s] || readersOf[s].size() != 2) return;
    for (int k = 0; k < 2; ++k) {
      const int sig = readersOf[s][static_cast<std::size_t>(k)], mul = readersOf[s][static_cast<std::size_t>(1 - k)];
      if (sig == mul || at(sig).op != "Sigmoid" || at(mul).op != "Mul" || at(sig).outputs.size() != 1) continue;
      if (onlyReader(at(sig).outputs[0]) != mul || otherInput(at(mul), t.out) != at(sig).outputs[0]) continue;
      t.activation = Activation::swish;
      t.chain.push_back(sig);
      t.chain.push_back(mul);
      t.out = at(mul).outputs[0];
      t.name += "+Swish";
      return;
    }
  }

  // Puts `fused` at the position of the chain's last node and drops the others.
  void replace(int first, const Tail& t, Node fused) {
    int last = first;
    for (int c : t.chain) last = std::max(last, c);
    for (int c : t.chain) drop[static_cast<std::size_t>(c)] = true;
    drop[static_cast<std::size_t>(first)] = true;
    drop[static_cast<std::size_t>(last)] = false;
    fused.outputs = {t.out};
    graph.nodes[static_cast<std::size_t>(last)] = std::move(fused);
  }

  // oneDNN's float products gain over OpenBLAS with AVX-512; on narrower units a bare
  // product (nothing fused after it) stays on OpenBLAS.
  static bool bareProductsGain() { return onednn::hasAvx512(); }

  void matMul(int i) {
    const Node& node = at(i);
    const bool gemm = node.op == "Gemm";
    if (!gemm && (node.kernel != kernelMatMul || node.inputs.size() != 2 || node.inputs[0] == node.inputs[1])) return;
    if (gemm && (node.inputs.size() < 2 || node.attrInt("transA", 0) != 0 || node.inputs[0] == node.inputs[1])) return;
    const Tensor* w = constant(node.inputs[1]);
    if (!w || w->type != ElementType::f32 || w->rank() != 2 || w->count == 0 || node.outputs.size() != 1) return;
    const bool transB = gemm && node.attrInt("transB", 0) != 0;
    const float alpha = gemm ? node.attrFloat("alpha", 1.0f) : 1.0f, beta = gemm ? node.attrFloat("beta", 1.0f) : 1.0f;
    const std::int64_t k = transB ? w->shape[1] : w->shape[0], n = transB ? w->shape[0] : w->shape[1];
    Tail t;
    t.out = node.outputs[0];
    t.name = "Prepared" + node.op;
    if (gemm && node.inputs.size() > 2 && node.inputs[2] >= 0 && beta != 0.0f) {
      // C as a bias: one value or one per column.
      const Tensor* c = constant(node.inputs[2]);
      if (!c || c->type != ElementType::f32 || c->rank() > 2 || (c->count != n && c->count != 1)) return;
      if (c->rank() == 2 && c->shape[0] != 1) return;
      t.bias.resize(static_cast<std::size_t>(n));
      for (std::int64_t j = 0; j < n; ++j)
        t.bias[static_cast<std::size_t>(j)] = beta * c->as<float>()[c->count == 1 ? 0 : j];
    }
    follow(t, n, true);
    if (t.chain.empty() && t.bias.empty() && !bareProductsGain()) return;
    Tensor weights = *w;
    if (transB || alpha != 1.0f) {
      weights = Tensor::allocateLoaded(ElementType::f32, {k, n});
      for (std::int64_t p = 0; p < k; ++p)
        for (std::int64_t j = 0; j < n; ++j)
          weights.as<float>()[p * n + j] = alpha * w->as<float>()[transB ? j * k + p : p * n + j];
    }
    Node fused;
    fused.op = t.name;
    fused.name = node.name;
    fused.opset = node.opset;
    fused.inputs = {node.inputs[0]};
    fused.kernel = gemm ? kernelPreparedGemm : kernelPreparedMatMul;
    fused.halfInFloat = node.halfInFloat;
    fused.prepared = prepareMatMul(weights, std::move(t.bias), t.activation, t.biasRank);
    replace(i, t, std::move(fused));
  }

  // A Transpose swapping the last two axes of a rank-3 tensor.
  bool swapsLastAxes(int index) const {
    if (index < 0 || drop[static_cast<std::size_t>(index)]) return false;
    const Node& t = at(index);
    const auto* perm = t.attrInts("perm");
    return t.op == "Transpose" && t.kernel == kernelTranspose && t.inputs.size() == 1 && t.outputs.size() == 1 &&
           perm && *perm == std::vector<std::int64_t>{0, 2, 1};
  }

  // A 1-D Conv of kernel 1 with one group, stride 1, no pads and no dilation (every
  // attribute given of the length a 1-D Conv needs).
  static bool isPointwise(const Node& node, const Tensor& w) {
    if (node.op != "Conv" || w.rank() != 3 || w.shape[2] != 1 || node.attrInt("group", 1) != 1) return false;
    auto all = [&](const char* key, std::size_t length, std::int64_t value) {
      const auto* v = node.attrInts(key);
      return !v || (v->size() == length && std::all_of(v->begin(), v->end(), [&](auto x) { return x == value; }));
    };
    const std::string autoPad = node.attrString("auto_pad", "NOTSET");
    return all("kernel_shape", 1, 1) && all("strides", 1, 1) && all("dilations", 1, 1) && all("pads", 2, 0) &&
           (autoPad == "NOTSET" || autoPad == "VALID");
  }

  void pointwiseConv(int i, const Tensor& w, std::vector<float> bias) {
    const Node& node = at(i);
    int x = node.inputs[0];
    const int before = uses.soleProducer(x, graph, "Transpose");
    const bool rowsIn = swapsLastAxes(before);
    if (rowsIn) x = at(before).inputs[0];
    Tail t;
    t.out = node.outputs[0];
    t.name = "PreparedPointwiseConv";
    follow(t, 0, false);
    const int after = onlyReader(t.out);
    const bool rowsOut = swapsLastAxes(after);
    if (rowsOut) {
      t.chain.push_back(after);
      t.out = at(after).outputs[0];
    }
    Node fused;
    fused.op = t.name;
    fused.name = node.name;
    fused.opset = node.opset;
    fused.inputs = {x};
    fused.kernel = kernelPreparedPointwiseConv;
    fused.halfInFloat = node.halfInFloat;
    fused.prepared = preparePointwiseConv(w, std::move(bias), t.activation, !rowsIn, !rowsOut);
    if (rowsIn) drop[static_cast<std::size_t>(before)] = true;
    replace(i, t, std::move(fused));
  }

  void conv(int i) {
    const Node& node = at(i);
    const bool transposed = node.op == "ConvTranspose";
    if (node.inputs.size() < 2 || node.outputs.size() != 1) return;
    const Tensor* w = constant(node.inputs[1]);
    if (!w || w->type != ElementType::f32 || (w->rank() != 3 && w->rank() != 4) || w->count == 0) return;
    const std::int64_t group = node.attrInt("group", 1);
    if (group <= 0 || w->shape[0] % group != 0) return;
    if (transposed) {
      // Only the plain geometry: explicit pads, no output_padding or output_shape.
      const std::string autoPad = node.attrString("auto_pad", "NOTSET");
      if (node.attr("output_shape") || (autoPad != "NOTSET" && autoPad != "VALID")) return;
      if (const auto* padding = node.attrInts("output_padding"))
        for (auto p : *padding)
          if (p != 0) return;
    }
    const std::int64_t outChannels = transposed ? w->shape[1] * group : w->shape[0];
    std::vector<float> bias;
    if (node.inputs.size() > 2 && node.inputs[2] >= 0) {
      const Tensor* b = constant(node.inputs[2]);
      if (!b || b->type != ElementType::f32 || b->count != outChannels) return;
      bias.assign(b->as<float>(), b->as<float>() + b->count);
    }
    if (isPointwise(node, *w)) return pointwiseConv(i, *w, std::move(bias));
    Tail t;
    t.out = node.outputs[0];
    t.name = transposed ? "PreparedConvTranspose" : "PreparedConv";
    follow(t, 0, false);
    Node fused = node;
    fused.op = t.name;
    fused.inputs = {node.inputs[0]};
    fused.kernel = kernelPreparedConv;
    fused.prepared = prepareConv(*w, group, std::move(bias), t.activation, transposed);
    replace(i, t, std::move(fused));
  }

  // xq, xs, xz = DynamicQuantizeLinear(x); acc = MatMulInteger(xq, W, xz, wz);
  // y = Cast<float>(acc) * (xs * ws) [+ bias]  ->  one node reading x.
  void dynamicQuantized(int i) {
    const Node& mi = at(i);
    if (mi.inputs.size() < 3 || mi.outputs.size() != 1) return;
    const int xq = mi.inputs[0], xz = mi.inputs[2];
    if (xq < 0 || xz < 0) return;
    const int d = uses.producer[static_cast<std::size_t>(xq)];
    if (d < 0 || at(d).op != "DynamicQuantizeLinear" || at(d).outputs.size() != 3 || at(d).outputs[0] != xq ||
        at(d).outputs[2] != xz || at(d).outputs[1] < 0)
      return;
    const int xs = at(d).outputs[1];
    const Tensor* w = constant(mi.inputs[1]);
    if (!w || (w->type != ElementType::i8 && w->type != ElementType::u8) || w->rank() != 2 || w->count == 0) return;
    const std::int64_t n = w->shape[1];
    const Tensor* wz = nullptr;
    if (mi.inputs.size() > 3 && mi.inputs[3] >= 0) {
      wz = constant(mi.inputs[3]);
      if (!wz || wz->type != w->type || wz->rank() > 1 || (wz->count != 1 && wz->count != n)) return;
    }
    const int cast = onlyReader(mi.outputs[0]);
    if (cast < 0 || at(cast).op != "Cast" || at(cast).attrInt("to", 0) != 1) return;
    const int f = at(cast).outputs[0];
    const int mul = onlyReader(f);
    if (mul < 0 || at(mul).op != "Mul" || at(mul).inputs.size() != 2) return;
    const int s = otherInput(at(mul), f);
    const int sm = uses.soleProducer(s, graph, "Mul");
    if (sm < 0 || s == f || at(sm).inputs.size() != 2) return;
    const Tensor* ws = constant(otherInput(at(sm), xs));
    if ((at(sm).inputs[0] != xs && at(sm).inputs[1] != xs) || !ws || ws->type != ElementType::f32 || ws->rank() > 1 ||
        (ws->count != 1 && ws->count != n))
      return;
    Tail t;
    t.chain = {cast, sm, mul};
    t.out = at(mul).outputs[0];
    t.name = "DynamicQuantizedMatMul";
    follow(t, n, true);
    QuantizedWeights q;
    q.weights = w;
    q.zeroPoint = wz;
    q.scale = ws;
    q.bias = t.bias;
    q.activation = t.activation;
    auto prepared =
        prepareDynamicQuantizedMatMul(q, std::max<std::size_t>(t.biasRank, static_cast<std::size_t>(ws->rank())));
    if (!prepared) return;
    Node fused;
    fused.op = t.name;
    fused.name = mi.name;
    fused.opset = mi.opset;
    fused.inputs = {at(d).inputs[0]};
    fused.kernel = kernelDynamicQuantizedMatMul;
    fused.prepared = std::move(prepared);
    --remaining[static_cast<std::size_t>(xq)];
    --remaining[static_cast<std::size_t>(xz)];
    --remaining[static_cast<std::size_t>(xs)];
    replace(i, t, std::move(fused));
  }

  // MatMulInteger or QLinearMatMul with constant weights (and weight zero point): the
  // weights packed once. Left to the general path when the zero point is not constant.
  void integerProduct(int i) {
    const Node& node = at(i);
    const bool qlinear = node.op == "QLinearMatMul";
    const std::size_t wIndex = qlinear ? 3 : 1, zIndex = qlinear ? 5 : 3;
    if (node.inputs.size() <= wIndex || node.outputs.size() != 1 || node.inputs[0] == node.inputs[wIndex]) return;
    const Tensor* w = constant(node.inputs[wIndex]);
    if (!w || (w->type != ElementType::i8 && w->type != ElementType::u8) || w->rank() != 2 || w->count == 0) return;
    const Tensor* zero = nullptr;
    if (node.inputs.size() > zIndex && node.inputs[zIndex] >= 0) {
      zero = constant(node.inputs[zIndex]);
      if (!zero || zero->type != w->type || zero->rank() > 1 || (zero->count != 1 && zero->count != w->shape[1]))
        return;
    }
    Node& target = graph.nodes[static_cast<std::size_t>(i)];
    target.op = qlinear ? "PreparedQLinearMatMul" : "PreparedMatMulInteger";
    target.kernel = qlinear ? kernelPreparedQLinearMatMul : kernelPreparedMatMulInteger;
    target.prepared = prepareIntegerMatMul(*w, zero);
  }

  void run() {
    const std::size_t count = graph.nodes.size();
    for (std::size_t i = 0; i < count; ++i) {
      if (drop[i]) continue;
      const std::string& op = graph.nodes[i].op;
      if (op == "MatMul" || op == "Gemm") matMul(static_cast<int>(i));
      else if (op == "Conv" || op == "ConvTranspose") conv(static_cast<int>(i));
      else if (op == "MatMulInteger") dynamicQuantized(static_cast<int>(i));
    }
    // What the quantized pattern did not take.
    for (std::size_t i = 0; i < count; ++i) {
      if (drop[i]) continue;
      const std::string& op = graph.nodes[i].op;
      if (op == "MatMulInteger" || op == "QLinearMatMul") integerProduct(static_cast<int>(i));
    }
    // A DynamicQuantizeLinear whose results every fused product now computes itself.
    for (std::size_t i = 0; i < count; ++i) {
      const Node& node = graph.nodes[i];
      if (drop[i] || node.op != "DynamicQuantizeLinear") continue;
      bool unread = true;
      for (int s : node.outputs)
        if (s >= 0)
          unread = unread && remaining[static_cast<std::size_t>(s)] == 0 && !uses.isOutput[static_cast<std::size_t>(s)];
      if (unread) drop[i] = true;
    }
    dropNodes(graph, drop);
  }
};

}  // namespace

void fuseProducts(Graph& graph) {
  for (auto& node : graph.nodes)
    for (auto& [key, attr] : node.attributes)
      if (attr.kind == Attribute::Kind::g && attr.g) fuseProducts(*attr.g);
  Rewriter(graph).run();
}

}  // namespace platform::ml::internal
