// LSTM and GRU. The input projections of all time steps are one matrix product; each
// step adds the recurrent product (a matrix-vector product for batch 1).
//
// ONNX gate orders: LSTM i, o, f, c (W [D, 4H, I], R [D, 4H, H], B [D, 8H] = Wb | Rb,
// peepholes P [D, 3H] in i, o, f order); GRU z, r, h (W [D, 3H, I], R [D, 3H, H],
// B [D, 6H]).

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/dsp/VectorMath.h"
#include "platform/ml/internal/GraphRewrite.h"
#include "platform/ml/internal/Kernels.h"

#include <cblas.h>

namespace platform::ml::internal {

namespace {

enum class Activation { sigmoid, tanh, relu, hardSigmoid, affine };

struct ActivationFn {
  Activation kind = Activation::sigmoid;
  float alpha = 0, beta = 0;
  float operator()(float v) const {
    switch (kind) {
      // Each branch only calls exp on a non-positive argument, so exp stays in (0, 1] and cannot
      // overflow. For example, v = -100 takes the second form, exp(-100) / (1 + exp(-100)),
      // instead of computing exp(100).
      case Activation::sigmoid: return v >= 0 ? 1.0f / (1.0f + std::exp(-v)) : std::exp(v) / (1.0f + std::exp(v));
      case Activation::tanh: return std::tanh(v);
      case Activation::relu: return v > 0 ? v : 0;
      case Activation::hardSigmoid: return std::clamp(alpha * v + beta, 0.0f, 1.0f);
      case Activation::affine: return alpha * v + beta;
    }
    // Reached only if kind holds a value outside the enum; the input is then passed through
    // unchanged.
    return v;
  }
};

// Returns perDirection * directions functions in direction-major order, so direction d's k-th
// function sits at d * perDirection + k, which is how both kernels index the result.
std::vector<ActivationFn> readActivations(const Node& node, std::size_t perDirection, std::size_t directions,
                                          const std::vector<Activation>& defaults) {
  std::vector<ActivationFn> fns;
  const auto* names = node.attr("activations");
  const auto* alphas = node.attrFloats("activation_alpha");
  const auto* betas = node.attrFloats("activation_beta");
  const std::size_t n = perDirection * directions;
  if (!names) {
    // Without the attribute, the defaults are repeated once per direction with alpha and beta left
    // at 0; the defaults the kernels pass are sigmoid and tanh, which ignore both.
    for (std::size_t d = 0; d < directions; ++d)
      for (auto a : defaults) fns.push_back({a});
    return fns;
  }
  // The count must match exactly: a bidirectional LSTM needs 6 names (3 per direction) and a
  // forward GRU needs 2.
  if (names->strings.size() != n) fail(node, "activations must list " + std::to_string(n) + " functions");
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& s = names->strings[i];
    ActivationFn f;
    if (s == "Sigmoid") f.kind = Activation::sigmoid;
    else if (s == "Tanh") f.kind = Activation::tanh;
    else if (s == "Relu") f.kind = Activation::relu;
    else if (s == "HardSigmoid") f = {Activation::hardSigmoid, 0.2f, 0.5f};
    else if (s == "Affine") f = {Activation::affine, 1.0f, 0.0f};
    else fail(node, "activation '" + s + "' is not supported");
    // alpha and beta are indexed by the same position as the names, so a shorter list keeps the
    // defaults set above for the later entries.
    if (alphas && i < alphas->size()) f.alpha = (*alphas)[i];
    if (betas && i < betas->size()) f.beta = (*betas)[i];
    fns.push_back(f);
  }
  return fns;
}

struct Common {
  std::int64_t seq = 0, batch = 0, inputSize = 0, hidden = 0, directions = 1;
  // True when the graph's X, Y and states are batch-major. After readCommon, x is always in [seq,
  // batch, input] order.
  bool layout = false;
  std::string direction;
  // A value of 0 or below turns clipping off (see clipped).
  float clip = 0;
  std::vector<std::int64_t> lengths;  // per batch entry
  Tensor x;                           // [seq, batch, input]
};

// Reads the shared inputs/attributes; `gates` is 4 (LSTM) or 3 (GRU).
Common readCommon(const Node& node, Inputs in, std::int64_t gates) {
  Common c;
  const Tensor& x = input(node, in, 0);
  const Tensor& w = input(node, in, 1);
  const Tensor& r = input(node, in, 2);
  if (x.type != ElementType::f32 || w.type != ElementType::f32 || r.type != ElementType::f32)
    fail(node, "only float recurrences are supported");
  if (x.rank() != 3 || w.rank() != 3 || r.rank() != 3) fail(node, "X, W and R must have rank 3");
  c.layout = node.attrInt("layout", 0) != 0;
  c.direction = node.attrString("direction", "forward");
  if (c.direction != "forward" && c.direction != "reverse" && c.direction != "bidirectional")
    fail(node, "direction '" + c.direction + "'");
  c.directions = c.direction == "bidirectional" ? 2 : 1;
  c.seq = c.layout ? x.shape[1] : x.shape[0];
  c.batch = c.layout ? x.shape[0] : x.shape[1];
  c.inputSize = x.shape[2];
  // hidden_size defaults to R's last dimension. W and R must then match exactly, e.g. a
  // bidirectional LSTM with H = 8 and input 5 needs W [2, 32, 5] and R [2, 32, 8].
  c.hidden = node.attrInt("hidden_size", r.shape[2]);
  if (c.hidden <= 0 || w.shape != std::vector<std::int64_t>{c.directions, gates * c.hidden, c.inputSize} ||
      r.shape != std::vector<std::int64_t>{c.directions, gates * c.hidden, c.hidden})
    fail(node, "W " + shapeString(w.shape) + " or R " + shapeString(r.shape) + " do not fit X " + shapeString(x.shape));
  c.clip = node.attrFloat("clip", 0.0f);
  if (c.layout) {
    // [batch, seq, input] -> [seq, batch, input]
    Tensor t = Tensor::allocate(ElementType::f32, {c.seq, c.batch, c.inputSize});
    const std::vector<std::int64_t> shape{c.seq, c.batch, c.inputSize};
    // These are strides into the batch-major source, listed in seq, batch, input order. Example
    // seq 3, input 4: element (t=1, b=1, k=0) is read at 1*4 + 1*12 = 16, which is b * seq * input
    // + t * input.
    const std::vector<std::int64_t> strides{c.inputSize, c.seq * c.inputSize, 1};
    copyStrided(x.data, x.type, strides, t.data, t.type, contiguousStrides(shape), shape);
    c.x = t;
  } else {
    c.x = x;
  }
  // Every entry runs the full sequence unless sequence_lens is given.
  c.lengths.assign(static_cast<std::size_t>(c.batch), c.seq);
  if (hasInput(in, 4)) {
    const Tensor& lens = *in[4];
    if (lens.count != c.batch) fail(node, "sequence_lens needs one length per batch entry");
    for (std::int64_t b = 0; b < c.batch; ++b) {
      const std::int64_t l = lens.intAt(b);
      // Lengths may be 0..seq. A zero-length entry is never stepped, so its final state equals its
      // initial state and its Y rows stay zero.
      if (l < 0 || l > c.seq)
        fail(node, "sequence length " + std::to_string(l) + " outside 0..." + std::to_string(c.seq));
      c.lengths[static_cast<std::size_t>(b)] = l;
    }
  }
  return c;
}

// Returns null when the optional input is absent; otherwise it requires float data of exactly
// `shape` and returns a pointer into the input tensor.
const float* optionalOf(const Node& node, Inputs in, std::size_t index, std::vector<std::int64_t> shape) {
  if (!hasInput(in, index)) return nullptr;
  const Tensor& t = *in[index];
  if (t.type != ElementType::f32 || t.shape != shape)
    fail(node, "input " + std::to_string(index) + " must be float " + shapeString(shape));
  return t.as<float>();
}

// Writes Y/Y_h/Y_c from [seq, D, batch, H] / [D, batch, H] buffers, honouring layout.
void emit(const Common& c, const Node& node, Outputs& out, const std::vector<float>& y,
          std::vector<std::vector<float>*> states) {
  const std::int64_t D = c.directions, B = c.batch, H = c.hidden, T = c.seq;
  // Output slot 0 is Y and slots 1.. are the states in the order given by `states`. A negative
  // slot marks an output the graph does not use, and it is not produced.
  if (node.outputs.size() > 0 && node.outputs[0] >= 0) {
    const std::vector<std::int64_t> src{T, D, B, H};
    if (!c.layout) {
      Tensor t = Tensor::allocate(ElementType::f32, src);
      // Skips the copy when Y has no elements (T, B or H is zero).
      if (!y.empty()) std::memcpy(t.data, y.data(), y.size() * sizeof(float));
      out[0] = std::move(t);
    } else {  // [batch, seq, D, H]
      const std::vector<std::int64_t> shape{B, T, D, H};
      Tensor t = Tensor::allocate(ElementType::f32, shape);
      // These strides read y ([T, D, B, H]) in the output's [B, T, D, H] order: b moves H, t moves
      // D*B*H, d moves B*H. Example D=1, B=2, H=3: output (b=1, t=2) reads from 2*6 + 3 = 15.
      const std::vector<std::int64_t> strides{H, D * B * H, B * H, 1};
      copyStrided(y.data(), ElementType::f32, strides, t.data, t.type, contiguousStrides(shape), shape);
      out[0] = std::move(t);
    }
  }
  for (std::size_t k = 0; k < states.size(); ++k) {
    // A node with fewer outputs, or a negative slot, leaves that state unproduced.
    if (node.outputs.size() <= k + 1 || node.outputs[k + 1] < 0) continue;
    const auto& s = *states[k];
    if (!c.layout) {
      Tensor t = Tensor::allocate(ElementType::f32, {D, B, H});
      std::memcpy(t.data, s.data(), s.size() * sizeof(float));
      out[k + 1] = std::move(t);
    } else {
      const std::vector<std::int64_t> shape{B, D, H};
      Tensor t = Tensor::allocate(ElementType::f32, shape);
      // The state is held as [D, B, H]. Read in [B, D, H] order, b moves H and d moves B*H.
      const std::vector<std::int64_t> strides{H, B * H, 1};
      copyStrided(s.data(), ElementType::f32, strides, t.data, t.type, contiguousStrides(shape), shape);
      out[k + 1] = std::move(t);
    }
  }
}

// initial_h / initial_c in [D, batch, H], transposed from [batch, D, H] under layout 1.
std::vector<float> initialState(const Node& node, Inputs in, std::size_t index, const Common& c) {
  // Without the input, the state starts at all zeros.
  std::vector<float> s(static_cast<std::size_t>(c.directions * c.batch * c.hidden), 0.0f);
  if (!hasInput(in, index)) return s;
  const std::vector<std::int64_t> expected = c.layout ? std::vector<std::int64_t>{c.batch, c.directions, c.hidden}
                                                      : std::vector<std::int64_t>{c.directions, c.batch, c.hidden};
  const float* p = optionalOf(node, in, index, expected);
  const std::vector<std::int64_t> shape{c.directions, c.batch, c.hidden};
  const std::vector<std::int64_t> strides =
      c.layout ? std::vector<std::int64_t>{c.hidden, c.directions * c.hidden, 1} : contiguousStrides(shape);
  copyStrided(p, ElementType::f32, strides, s.data(), ElementType::f32, contiguousStrides(shape), shape);
  return s;
}

float clipped(float v, float clip) { return clip > 0 ? std::clamp(v, -clip, clip) : v; }

// Constant W and R of an LSTM transposed at load, per direction W^T [I, 4H] and
// R^T [H, 4H]: a matrix-vector product reading the weights along their rows runs at
// about twice the speed of one reading across them (one step, batch 1).
struct TransposedWeights {
  // The shapes are kept so kernelLSTM can reject the prepared copy when the W and R seen at run
  // time have different shapes.
  std::vector<std::int64_t> wShape, rShape;  // the graph's W and R
  std::vector<float> w, r;
};

std::vector<float> transposedPerDirection(const Tensor& t) {
  const std::int64_t D = t.shape[0], rows = t.shape[1], cols = t.shape[2];
  std::vector<float> out(static_cast<std::size_t>(t.count));
  // The output is [D, cols, rows]. Each output element (d, j, i) reads source offset d*rows*cols +
  // j + i*cols, i.e. row i, column j. Example rows 8, cols 3: output (0, 2, 5) reads 17. The copy
  // also converts to float.
  const std::vector<std::int64_t> shape{D, cols, rows}, strides{rows * cols, 1, cols};
  copyStrided(t.data, t.type, strides, out.data(), ElementType::f32, contiguousStrides(shape), shape);
  return out;
}

// gates[T*B, G*H] = X[T*B, I] W^T + bias; `wT` (when given) is W^T [I, G*H].
void projectInputs(const Common& c, const float* w, const float* wT, const float* bias, std::int64_t gatesH,
                   std::vector<float>& gates) {
  // X is contiguous [T, B, I], so it is read as one [T*B, I] matrix and every time step is
  // projected in one product.
  const std::int64_t rows = c.seq * c.batch;
  gates.assign(static_cast<std::size_t>(rows * gatesH), 0.0f);
  // Each row is pre-filled with the bias so the products below, called with beta 1, add onto it.
  // Without a bias, beta is 0 and the zeroed buffer is overwritten.
  if (bias)
    for (std::int64_t r = 0; r < rows; ++r)
      std::memcpy(&gates[static_cast<std::size_t>(r * gatesH)], bias, static_cast<std::size_t>(gatesH) * sizeof(float));
  if (wT && rows > 0 && c.inputSize > 0) {
    // The bias pointer goes where a boolean is expected, so it is true exactly when bias rows were
    // written, matching the beta used by the GEMM branches.
    if (rows == 1)
      dsp::rowTimesMatrix(c.x.as<float>(), wT, static_cast<std::size_t>(c.inputSize), static_cast<std::size_t>(gatesH),
                          static_cast<std::size_t>(gatesH), gates.data(), bias);
    else
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(rows), static_cast<int>(gatesH),
                  static_cast<int>(c.inputSize), 1.0f, c.x.as<float>(), static_cast<int>(c.inputSize), wT,
                  static_cast<int>(gatesH), bias ? 1.0f : 0.0f, gates.data(), static_cast<int>(gatesH));
  } else if (rows == 1 && c.inputSize > 0)  // one step of one sequence: a matrix-vector product
    cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(gatesH), static_cast<int>(c.inputSize), 1.0f, w,
                static_cast<int>(c.inputSize), c.x.as<float>(), 1, bias ? 1.0f : 0.0f, gates.data(), 1);
  else if (rows > 0 && c.inputSize > 0)
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), static_cast<int>(gatesH),
                static_cast<int>(c.inputSize), 1.0f, c.x.as<float>(), static_cast<int>(c.inputSize), w,
                static_cast<int>(c.inputSize), bias ? 1.0f : 0.0f, gates.data(), static_cast<int>(gatesH));
}

// out[B, G*H] += h[B, H] R^T; `rT` (when given) is R^T [H, G*H].
void addRecurrent(std::int64_t batch, std::int64_t hidden, std::int64_t gatesH, const float* r, const float* rT,
                  const float* h, float* out) {
  // All four paths accumulate into out, which already holds the input projection and bias.
  // kernelLSTM always passes batch 1, so it takes the first or third path.
  if (rT && batch == 1)
    dsp::rowTimesMatrix(h, rT, static_cast<std::size_t>(hidden), static_cast<std::size_t>(gatesH),
                        static_cast<std::size_t>(gatesH), out, true);
  else if (rT)
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(batch), static_cast<int>(gatesH),
                static_cast<int>(hidden), 1.0f, h, static_cast<int>(hidden), rT, static_cast<int>(gatesH), 1.0f, out,
                static_cast<int>(gatesH));
  else if (batch == 1)
    cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(gatesH), static_cast<int>(hidden), 1.0f, r,
                static_cast<int>(hidden), h, 1, 1.0f, out, 1);
  else
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(batch), static_cast<int>(gatesH),
                static_cast<int>(hidden), 1.0f, h, static_cast<int>(hidden), r, static_cast<int>(hidden), 1.0f, out,
                static_cast<int>(gatesH));
}

}  // namespace

// Per direction, the inputs for all steps are projected first. Each batch entry's h and cell are
// then updated in place one step at a time, each step is copied into Y, and what remains in h and
// cell after the loop becomes Y_h and Y_c.
void kernelLSTM(const Node& node, Inputs in, Outputs& out, RunContext&) {
  Common c = readCommon(node, in, 4);
  // G = 4H columns per gate row, in the i, o, f, c block order.
  const std::int64_t D = c.directions, B = c.batch, H = c.hidden, T = c.seq, G = 4 * H;
  // B holds Wb and Rb side by side. Their sum is formed once per direction into `summed`, so only
  // one bias row is added per step.
  const float* bias = optionalOf(node, in, 3, {D, 8 * H});
  std::vector<float> h = initialState(node, in, 5, c), cell = initialState(node, in, 6, c);
  // Optional slots: 5 initial_h, 6 initial_c, 7 peepholes P [D, 3H].
  const float* peep = optionalOf(node, in, 7, {D, 3 * H});
  const bool inputForget = node.attrInt("input_forget", 0) != 0;
  const auto acts =
      readActivations(node, 3, static_cast<std::size_t>(D), {Activation::sigmoid, Activation::tanh, Activation::tanh});
  std::vector<float> y(static_cast<std::size_t>(T * D * B * H), 0.0f);
  std::vector<float> gates, step(static_cast<std::size_t>(G)), summed(static_cast<std::size_t>(G));
  // The prepared copy comes from prepareRecurrentWeights. It is ignored when the run-time W or R
  // shapes differ from those it was built from, and the untransposed path is used instead.
  const auto* transposed = static_cast<const TransposedWeights*>(node.prepared.get());
  if (transposed && (transposed->wShape != in[1]->shape || transposed->rShape != in[2]->shape)) transposed = nullptr;
  for (std::int64_t d = 0; d < D; ++d) {
    const float* w = input(node, in, 1).as<float>() + d * G * c.inputSize;
    const float* r = input(node, in, 2).as<float>() + d * G * H;
    const float* wT = transposed ? transposed->w.data() + d * G * c.inputSize : nullptr;
    const float* rT = transposed ? transposed->r.data() + d * G * H : nullptr;
    const float* bd = nullptr;
    if (bias) {
      for (std::int64_t k = 0; k < G; ++k)
        summed[static_cast<std::size_t>(k)] = bias[d * 8 * H + k] + bias[d * 8 * H + G + k];
      bd = summed.data();
    }
    projectInputs(c, w, wT, bd, G, gates);
    // The second direction of a bidirectional node runs backward, as does any reverse node.
    const bool backward = c.direction == "reverse" || d == 1;
    // Three functions per direction: f for the i, o and f gates, g for the candidate, hAct for the
    // output.
    const ActivationFn& f = acts[static_cast<std::size_t>(d * 3)];
    const ActivationFn& g = acts[static_cast<std::size_t>(d * 3 + 1)];
    const ActivationFn& hAct = acts[static_cast<std::size_t>(d * 3 + 2)];
    // The vector path is taken only when every default applies and there are no peepholes and no
    // clipping. input_forget is still honoured there.
    const bool vectorGates = !peep && c.clip <= 0 && f.kind == Activation::sigmoid && g.kind == Activation::tanh &&
                             hAct.kind == Activation::tanh;
    float* hd = h.data() + d * B * H;
    float* cd = cell.data() + d * B * H;
    const float* pi = peep ? peep + d * 3 * H : nullptr;
    for (std::int64_t s = 0; s < T; ++s)
      for (std::int64_t b = 0; b < B; ++b) {
        const std::int64_t len = c.lengths[static_cast<std::size_t>(b)];
        if (s >= len) continue;                             // past this sequence's end: state kept, Y stays zero
        // Example len 3: s = 0, 1, 2 visits t = 2, 1, 0. Padded steps past len are never read,
        // even in reverse.
        const std::int64_t t = backward ? len - 1 - s : s;  // reverse runs start at each sequence's own end
        float* gb = step.data();
        // `step` is per-entry scratch: this (t, b)'s projected gates, to which the recurrent
        // product is added next.
        std::memcpy(gb, &gates[static_cast<std::size_t>((t * B + b) * G)], static_cast<std::size_t>(G) * sizeof(float));
        float* hb = hd + b * H;
        float* cb = cd + b * H;
        // hb still holds this entry's previous hidden state because it is overwritten only after
        // its gates are computed.
        addRecurrent(1, H, G, r, rT, hb, gb);
        if (vectorGates) {
          // The default activations over whole gate blocks: sigmoid of i, o, f; tanh of c.
          dsp::sigmoid(gb, gb, static_cast<std::size_t>(3 * H));
          dsp::tanh(gb + 3 * H, gb + 3 * H, static_cast<std::size_t>(H));
          for (std::int64_t k = 0; k < H; ++k) {
            // With input_forget, the forget gate is coupled to the input gate as 1 - i.
            const float ig = gb[k], fg = inputForget ? 1.0f - ig : gb[2 * H + k];
            cb[k] = fg * cb[k] + ig * gb[3 * H + k];
          }
          // h = o * tanh(c). tanh is written into hb first and then scaled by the output gate
          // block at offset H.
          dsp::tanh(cb, hb, static_cast<std::size_t>(H));
          for (std::int64_t k = 0; k < H; ++k) hb[k] *= gb[H + k];
        } else {
          for (std::int64_t k = 0; k < H; ++k) {
            // Gate blocks lie at offsets 0 (i), H (o), 2H (f) and 3H (c).
            float iv = gb[k], ov = gb[H + k], fv = gb[2 * H + k];
            const float cv = gb[3 * H + k];
            // The peephole rows are in i, o, f order. The input and forget gates look at the
            // previous cell, while the output gate (below) looks at the new cell.
            if (pi) {
              iv += pi[k] * cb[k];
              fv += pi[2 * H + k] * cb[k];
            }
            // Clipping applies to each pre-activation before its function.
            const float ig = f(clipped(iv, c.clip));
            const float fg = inputForget ? 1.0f - ig : f(clipped(fv, c.clip));
            const float cand = g(clipped(cv, c.clip));
            const float cnew = fg * cb[k] + ig * cand;
            if (pi) ov += pi[H + k] * cnew;
            const float og = f(clipped(ov, c.clip));
            cb[k] = cnew;
            hb[k] = og * hAct(cnew);
          }
        }
        // Y is laid out [T, D, B, H], so this step lands at ((t*D + d)*B + b)*H.
        std::memcpy(&y[static_cast<std::size_t>(((t * D + d) * B + b) * H)], hb,
                    static_cast<std::size_t>(H) * sizeof(float));
      }
  }
  // For reverse runs, the final states are those after t = 0, the last step each entry processes.
  emit(c, node, out, y, {&h, &cell});
}

// GRU follows the same plan as kernelLSTM but never uses prepared weights. Only Wb goes into the
// input projection; Rb is added with the recurrent product, because where the candidate's
// recurrent term sits depends on linear_before_reset.
void kernelGRU(const Node& node, Inputs in, Outputs& out, RunContext&) {
  Common c = readCommon(node, in, 3);
  const std::int64_t D = c.directions, B = c.batch, H = c.hidden, T = c.seq, G = 3 * H;
  const float* bias = optionalOf(node, in, 3, {D, 6 * H});
  std::vector<float> h = initialState(node, in, 5, c);
  const bool linearBeforeReset = node.attrInt("linear_before_reset", 0) != 0;
  const auto acts = readActivations(node, 2, static_cast<std::size_t>(D), {Activation::sigmoid, Activation::tanh});
  std::vector<float> y(static_cast<std::size_t>(T * D * B * H), 0.0f);
  std::vector<float> gates, rec(static_cast<std::size_t>(G)), rh(static_cast<std::size_t>(H));
  for (std::int64_t d = 0; d < D; ++d) {
    const float* w = input(node, in, 1).as<float>() + d * G * c.inputSize;
    const float* r = input(node, in, 2).as<float>() + d * G * H;
    const float* wb = bias ? bias + d * 6 * H : nullptr;
    // Rb is the second half of the [D, 6H] bias row, starting at offset 3H.
    const float* rb = bias ? bias + d * 6 * H + G : nullptr;
    projectInputs(c, w, nullptr, wb, G, gates);
    const bool backward = c.direction == "reverse" || d == 1;
    const ActivationFn& f = acts[static_cast<std::size_t>(d * 2)];
    const ActivationFn& g = acts[static_cast<std::size_t>(d * 2 + 1)];
    float* hd = h.data() + d * B * H;
    for (std::int64_t s = 0; s < T; ++s)
      for (std::int64_t b = 0; b < B; ++b) {
        const std::int64_t len = c.lengths[static_cast<std::size_t>(b)];
        if (s >= len) continue;
        const std::int64_t t = backward ? len - 1 - s : s;
        const float* xg = &gates[static_cast<std::size_t>((t * B + b) * G)];
        float* hb = hd + b * H;
        // rec = H R^T (+ Rb), all three gates.
        for (std::int64_t k = 0; k < G; ++k) rec[static_cast<std::size_t>(k)] = rb ? rb[k] : 0.0f;
        // rec = Rb + R h over all 3H rows, in z, r, h order.
        cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(G), static_cast<int>(H), 1.0f, r, static_cast<int>(H),
                    hb, 1, 1.0f, rec.data(), 1);
        std::vector<float> z(static_cast<std::size_t>(H)), rg(static_cast<std::size_t>(H));
        for (std::int64_t k = 0; k < H; ++k) {
          // z uses the first gate block and r uses the second.
          z[static_cast<std::size_t>(k)] = f(clipped(xg[k] + rec[static_cast<std::size_t>(k)], c.clip));
          rg[static_cast<std::size_t>(k)] = f(clipped(xg[H + k] + rec[static_cast<std::size_t>(H + k)], c.clip));
        }
        std::vector<float> cand(static_cast<std::size_t>(H));
        // With linear_before_reset, the candidate is g(Wh x + Wbh + r * (Rh h + Rbh)), using rec's
        // third block.
        if (linearBeforeReset) {
          for (std::int64_t k = 0; k < H; ++k)
            cand[static_cast<std::size_t>(k)] = g(clipped(
                xg[2 * H + k] + rg[static_cast<std::size_t>(k)] * rec[static_cast<std::size_t>(2 * H + k)], c.clip));
        } else {
          // Otherwise the reset gate scales h before the product: the candidate is g(Wh x + Wbh +
          // Rbh + Rh (r * h)). It uses R's rows 2H..3H directly, so rec's third block goes unused
          // here.
          for (std::int64_t k = 0; k < H; ++k)
            rh[static_cast<std::size_t>(k)] = rg[static_cast<std::size_t>(k)] * hb[k];
          for (std::int64_t k = 0; k < H; ++k) {
            float v = xg[2 * H + k] + (rb ? rb[2 * H + k] : 0.0f);
            for (std::int64_t j = 0; j < H; ++j) v += r[(2 * H + k) * H + j] * rh[static_cast<std::size_t>(j)];
            cand[static_cast<std::size_t>(k)] = g(clipped(v, c.clip));
          }
        }
        for (std::int64_t k = 0; k < H; ++k) {
          const float zk = z[static_cast<std::size_t>(k)];
          // h = (1 - z) * candidate + z * h. Example z = 0.25, candidate 1, h 0 gives 0.75.
          hb[k] = (1.0f - zk) * cand[static_cast<std::size_t>(k)] + zk * hb[k];
        }
        std::memcpy(&y[static_cast<std::size_t>(((t * D + d) * B + b) * H)], hb,
                    static_cast<std::size_t>(H) * sizeof(float));
      }
  }
  emit(c, node, out, y, {&h});
}

// Nested graphs held in graph attributes are handled first. Then each LSTM node run by kernelLSTM,
// not yet prepared, whose W and R are constant rank-3 floats gets transposed copies of both.
void prepareRecurrentWeights(Graph& graph) {
  for (auto& node : graph.nodes)
    for (auto& [key, attr] : node.attributes)
      if (attr.kind == Attribute::Kind::g && attr.g) prepareRecurrentWeights(*attr.g);
  const SlotUses uses(graph);
  for (auto& node : graph.nodes) {
    // Nodes already prepared are skipped, so repeated calls do not rebuild the copies.
    if (node.op != "LSTM" || node.kernel != kernelLSTM || node.prepared || node.inputs.size() < 3) continue;
    const int ws = node.inputs[1], rs = node.inputs[2];
    // A negative slot means the input is absent.
    if (ws < 0 || rs < 0) continue;
    const Tensor* w = uses.constant[static_cast<std::size_t>(ws)];
    const Tensor* r = uses.constant[static_cast<std::size_t>(rs)];
    if (!w || !r || w->type != ElementType::f32 || r->type != ElementType::f32 || w->rank() != 3 || r->rank() != 3)
      continue;
    auto prepared = std::make_shared<TransposedWeights>();
    prepared->wShape = w->shape;
    prepared->rShape = r->shape;
    prepared->w = transposedPerDirection(*w);
    prepared->r = transposedPerDirection(*r);
    node.prepared = std::move(prepared);
  }
}

}  // namespace platform::ml::internal
