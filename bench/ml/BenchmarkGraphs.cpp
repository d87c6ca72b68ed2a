// Writes the graphs that bench/ml/ml_vs_ort.sh times in this runtime and in ONNX
// Runtime, with fixed inputs for each, into one folder:
//
//   build/bench/bin/ml_benchmark_graphs /tmp/ml-graphs [path/to/silero_vad_v5.onnx]
//
// The graphs are written as an exporter writes them (MatMul then Add of the bias,
// x * Sigmoid(x), Add then LayerNormalization, Reshape/Transpose around the attention
// products) with weights drawn from fixed seeds, so every run writes the same bytes:
//   conformer_f32.onnx   one conformer block, d 1024, 8 heads, feed-forward 4096, T 188
//   conformer_int8.onnx  the same block dynamically quantized (every product with a
//                        constant weight: DynamicQuantizeLinear, MatMulInteger, Cast,
//                        two Mul, then the bias)
//   conformer_export_f32.onnx, conformer_export_int8.onnx
//                        the two blocks with the convolution module as PyTorch exports
//                        it: channels first, kernel-1 Convs (the int8 block's MatMuls
//                        quantized, its Convs float)
//   transducer_step.onnx one decode step: embedding, two LSTM layers of 640 and the joint
//   decoder_step.onnx    six decoder layers of d 512 for one new token with a cache of
//                        200 positions and cross-attention over 188 encoder frames
//   silero_vad_v5.onnx   a copy of the Silero VAD model when its path is given
// Beside them: graphs.txt (what the benchmark programs read: graphs, thread counts,
// inputs and their files), <graph>.<input>.bin (raw little-endian data) and README.txt.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include <onnx/onnx_pb.h>
#pragma GCC diagnostic pop

namespace {

namespace fs = std::filesystem;
using Dims = std::vector<std::int64_t>;

// One node attribute. An int64 is written as INT, a float as FLOAT and Dims as INTS.
struct Attribute {
  std::string name;
  std::variant<std::int64_t, float, Dims> value;
};

// Builds one graph: nodes with fresh value names, initializers drawn from a seeded
// generator, inputs and outputs with fixed shapes.
class GraphBuilder {
 public:
  // Sets IR version 8 and opset 17 for the default domain. graph_ is a pointer into this object's
  // own model_.
  GraphBuilder(const std::string& name, std::uint32_t seed) : gen_(seed) {
    model_.set_ir_version(8);
    model_.set_producer_name("voxl-bench");
    model_.add_opset_import()->set_version(17);
    graph_ = model_.mutable_graph();
    graph_->set_name(name);
  }

  // Appends a node named type_N from a per-builder node counter. Each output gets a fresh vN name,
  // except the first, which takes firstName when given; this lets callers name graph outputs such
  // as "y" or "logits". Returns the output names in order.
  std::vector<std::string> ops(const std::string& type, const std::vector<std::string>& inputs, int outputs,
                               const std::vector<Attribute>& attributes = {}, const std::string& firstName = {}) {
    auto* node = graph_->add_node();
    node->set_op_type(type);
    node->set_name(type + "_" + std::to_string(nodes_++));
    for (const auto& i : inputs) node->add_input(i);
    std::vector<std::string> names;
    for (int k = 0; k < outputs; ++k) {
      names.push_back(k == 0 && !firstName.empty() ? firstName : fresh());
      node->add_output(names.back());
    }
    for (const auto& a : attributes) {
      auto* attribute = node->add_attribute();
      attribute->set_name(a.name);
      // Picks the attribute type from whichever alternative the variant holds.
      if (const auto* i = std::get_if<std::int64_t>(&a.value)) {
        attribute->set_type(onnx::AttributeProto::INT);
        attribute->set_i(*i);
      } else if (const auto* f = std::get_if<float>(&a.value)) {
        attribute->set_type(onnx::AttributeProto::FLOAT);
        attribute->set_f(*f);
      } else {
        attribute->set_type(onnx::AttributeProto::INTS);
        for (auto v : std::get<Dims>(a.value)) attribute->add_ints(v);
      }
    }
    return names;
  }
  // Shorthand for a node with one output; returns that output's name.
  std::string op(const std::string& type, const std::vector<std::string>& inputs,
                 const std::vector<Attribute>& attributes = {}, const std::string& name = {}) {
    return ops(type, inputs, 1, attributes, name)[0];
  }

  // A float initializer drawn from N(mean, deviation).
  std::string normal(const Dims& dims, float deviation, float mean = 0.0f) {
    // Draws from the builder's shared generator, so every later initializer depends on the order
    // of calls; inserting or moving a call changes all the weights after it.
    std::normal_distribution<float> d(mean, deviation);
    std::vector<float> values(static_cast<std::size_t>(elements(dims)));
    for (auto& v : values) v = d(gen_);
    return floats(dims, values);
  }
  std::string floats(const Dims& dims, const std::vector<float>& values) {
    // The byte size is the value count times sizeof(float), stored as raw data.
    return initializer(dims, onnx::TensorProto::FLOAT, values.data(), values.size() * sizeof(float));
  }
  // Empty dims make a rank-0 tensor holding one float, used as a scalar multiplier.
  std::string scalar(float value) { return floats({}, {value}); }
  // A 1-D INT64 tensor whose length is the number of values, used for shapes, split sizes and
  // slice bounds.
  std::string int64s(const Dims& values) {
    return initializer({static_cast<std::int64_t>(values.size())}, onnx::TensorProto::INT64, values.data(),
                       values.size() * sizeof(std::int64_t));
  }
  // One byte per value, in the order given.
  std::string int8s(const Dims& dims, const std::vector<std::int8_t>& values) {
    return initializer(dims, onnx::TensorProto::INT8, values.data(), values.size());
  }

  // Inputs take an element type; outputs are always float.
  void input(const std::string& name, int elementType, const Dims& dims) {
    describe(graph_->add_input(), name, elementType, dims);
  }
  void output(const std::string& name, const Dims& dims) {
    describe(graph_->add_output(), name, onnx::TensorProto::FLOAT, dims);
  }

  // Exposes the seeded generator so that Products and foldBatchNorm draw from the same stream as
  // the initializers.
  std::mt19937& generator() { return gen_; }

  // Throws std::runtime_error when serialization fails.
  void write(const fs::path& file) const {
    std::ofstream out(file, std::ios::binary);
    if (!model_.SerializeToOstream(&out)) throw std::runtime_error("cannot write " + file.string());
  }

  // Product of the dimensions. Empty dims give 1, the element count of a scalar.
  static std::int64_t elements(const Dims& dims) {
    std::int64_t n = 1;
    for (auto d : dims) n *= d;
    return n;
  }

 private:
  // fresh and initializer share count_, so value names (vN) and initializer names (wN) never reuse
  // a number within a graph.
  std::string fresh() { return "v" + std::to_string(count_++); }
  std::string initializer(const Dims& dims, int type, const void* data, std::size_t bytes) {
    auto* t = graph_->add_initializer();
    t->set_name("w" + std::to_string(count_++));
    t->set_data_type(type);
    for (auto d : dims) t->add_dims(d);
    t->set_raw_data(data, bytes);
    return t->name();
  }
  // Every dimension gets a fixed value, so the graphs carry no symbolic shapes.
  static void describe(onnx::ValueInfoProto* info, const std::string& name, int elementType, const Dims& dims) {
    info->set_name(name);
    auto* tensor = info->mutable_type()->mutable_tensor_type();
    tensor->set_elem_type(elementType);
    auto* shape = tensor->mutable_shape();
    for (auto d : dims) shape->add_dim()->set_dim_value(d);
  }

  onnx::ModelProto model_;
  onnx::GraphProto* graph_;
  std::mt19937 gen_;
  int count_ = 0;
  int nodes_ = 0;
};

// The products of a graph: float (MatMul, then Add of the bias) or dynamically
// quantized to int8 with symmetric weights, per tensor or per column.
struct Products {
  // A reference to the builder, which must outlive the Products value.
  GraphBuilder& g;
  bool quantized = false;

  // perTensor uses one scale for the whole weight; perColumn uses one scale per output column.
  enum class Scale { perTensor, perColumn };

  // x [.., rows] times a fresh weight [rows, cols], plus a fresh bias; `name` names the result.
  std::string linear(const std::string& x, std::int64_t rows, std::int64_t cols, Scale scale = Scale::perColumn,
                     const std::string& name = {}) {
    // The float weights are drawn, and then the bias, in the same order in both modes. A float
    // graph and a quantized graph built from the same seed therefore start from the same float
    // weights.
    std::normal_distribution<float> d(0.0f, 1.0f / std::sqrt(static_cast<float>(rows)));
    std::vector<float> w(static_cast<std::size_t>(rows * cols));
    for (auto& v : w) v = d(g.generator());
    const std::string bias = g.normal({cols}, 0.02f);
    std::string y;
    if (!quantized) {
      y = g.op("MatMul", {x, g.floats({rows, cols}, w)});
    } else {
      const bool perColumn = scale == Scale::perColumn;
      // Each scale starts at 0 and becomes the largest absolute weight in its column, or in the
      // whole matrix for perTensor.
      std::vector<float> scales(perColumn ? static_cast<std::size_t>(cols) : 1, 0.0f);
      for (std::size_t i = 0; i < w.size(); ++i) {
        auto& s = scales[perColumn ? i % static_cast<std::size_t>(cols) : 0];
        s = std::max(s, std::fabs(w[i]));
      }
      // Dividing by 127 maps the largest weight to ±127. For example, a maximum of 0.254 gives a
      // scale of 0.002, and a weight of -0.1 rounds to -50.
      for (auto& s : scales) s /= 127.0f;
      std::vector<std::int8_t> q(w.size());
      for (std::size_t i = 0; i < w.size(); ++i)
        q[i] =
            static_cast<std::int8_t>(std::nearbyint(w[i] / scales[perColumn ? i % static_cast<std::size_t>(cols) : 0]));
      const Dims scaleDims = perColumn ? Dims{cols} : Dims{};
      // The three outputs are the quantized x, its scale and its zero point. Only [0] and [2] go
      // to MatMulInteger, and [1] goes to the scale product.
      const auto xq = g.ops("DynamicQuantizeLinear", {x}, 3);
      const std::string wq = g.int8s({rows, cols}, q);
      // All weight zero points are 0, so the weights are symmetric; the zero-point tensor has the
      // same shape as the scales.
      const std::string wz = g.int8s(scaleDims, std::vector<std::int8_t>(scales.size(), 0));
      // MatMulInteger accumulates into int32. The result is cast to float and multiplied by the x
      // scale times the weight scales.
      const std::string acc = g.op("MatMulInteger", {xq[0], wq, xq[2], wz});
      const std::string s = g.op("Mul", {xq[1], g.floats(scaleDims, scales)});
      const std::string f = g.op("Cast", {acc}, {{"to", std::int64_t{onnx::TensorProto::FLOAT}}});
      y = g.op("Mul", {f, s});
    }
    // The bias is the first operand of Add. The optional name lets the last product become a named
    // graph output.
    return g.op("Add", {bias, y}, {}, name);
  }
};

// The gamma values are drawn around 1 and the beta values around 0; normalization runs over the
// last axis.
std::string layerNorm(GraphBuilder& g, const std::string& x, std::int64_t width) {
  return g.op("LayerNormalization", {x, g.normal({width}, 0.05f, 1.0f), g.normal({width}, 0.02f)},
              {{"axis", std::int64_t{-1}}, {"epsilon", 1e-5f}});
}

// Swish written as x · Sigmoid(x) in two nodes.
std::string swish(GraphBuilder& g, const std::string& x) { return g.op("Mul", {x, g.op("Sigmoid", {x})}); }

// Attention of q [1, Tq, heads*dh] over k, v [1, Tk, heads*dh]: split into heads,
// Softmax(q k^T / sqrt(dh)) v, heads merged back to [1, Tq, heads*dh].
std::string attention(GraphBuilder& g, const std::string& q, const std::string& k, const std::string& v,
                      std::int64_t heads, std::int64_t width, std::int64_t queries) {
  // dh is the width per head, for example 1024 / 8 = 128. width must be divisible by heads.
  const std::int64_t dh = width / heads;
  // The -1 in the shape lets one split shape serve both Tq and Tk.
  const std::string split = g.int64s({1, -1, heads, dh});
  const std::string qh = g.op("Transpose", {g.op("Reshape", {q, split})}, {{"perm", Dims{0, 2, 1, 3}}});
  // Keys go to [1, heads, dh, Tk], so MatMul gives [1, heads, Tq, Tk] scores without a separate
  // transpose.
  const std::string kt = g.op("Transpose", {g.op("Reshape", {k, split})}, {{"perm", Dims{0, 2, 3, 1}}});
  const std::string vh = g.op("Transpose", {g.op("Reshape", {v, split})}, {{"perm", Dims{0, 2, 1, 3}}});
  const std::string scores =
      g.op("Mul", {g.op("MatMul", {qh, kt}), g.scalar(1.0f / std::sqrt(static_cast<float>(dh)))});
  const std::string context = g.op("MatMul", {g.op("Softmax", {scores}, {{"axis", std::int64_t{-1}}}), vh});
  // Merges the heads back into the fixed shape [1, queries, width], so queries must equal Tq.
  return g.op("Reshape", {g.op("Transpose", {context}, {{"perm", Dims{0, 2, 1, 3}}}), g.int64s({1, queries, width})});
}

constexpr std::int64_t kConformerWidth = 1024, kConformerHeads = 8, kConformerHidden = 4096, kFrames = 188, kKernel = 9;

// Batch normalization after a depthwise convolution folded into its weights [d, 1, k]
// and bias [d], as an exporter folds it in inference mode.
void foldBatchNorm(GraphBuilder& g, std::int64_t d, std::int64_t kernel, std::vector<float>& weights,
                   std::vector<float>& bias) {
  // Two distributions are used: a normal one for gamma, beta and mean, and a uniform one on [0.5,
  // 1.5] for the variance, which keeps it positive.
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::uniform_real_distribution<float> u(0.5f, 1.5f);
  for (std::int64_t c = 0; c < d; ++c) {
    const float gamma = 1.0f + 0.05f * unit(g.generator()), beta = 0.02f * unit(g.generator());
    const float mean = 0.05f * unit(g.generator()), variance = u(g.generator());
    // factor = gamma / sqrt(variance + 1e-5). For example, gamma 1.05 and variance 0.49999 give
    // about 1.485.
    const float factor = gamma / std::sqrt(variance + 1e-5f);
    for (std::int64_t t = 0; t < kernel; ++t) weights[static_cast<std::size_t>(c * kernel + t)] *= factor;
    auto& b = bias[static_cast<std::size_t>(c)];
    // The bias becomes (b − mean) · factor + beta. With b 0.01, mean 0.03, factor 1.485 and beta
    // 0.02, that is about -0.0097.
    b = (b - mean) * factor + beta;
  }
}

// A pointwise (kernel 1) convolution [1, in, T] -> [1, out, T] with fresh weights and bias.
std::string pointwiseConv(GraphBuilder& g, const std::string& x, std::int64_t in, std::int64_t out) {
  // A kernel-1 Conv weight has shape [out, in, 1], scaled by 1/sqrt(in) as in linear.
  return g.op("Conv", {x, g.normal({out, in, 1}, 1.0f / std::sqrt(static_cast<float>(in))), g.normal({out}, 0.02f)},
              {{"kernel_shape", Dims{1}}});
}

// Which way a conformer block's convolution module is written.
enum class ConvModule {
  channelsLast,  // products on [T, d] frames, one Transpose around the depthwise Conv
  exported,      // channels-first as PyTorch exports it: kernel-1 Convs, Split on axis 1, batch norm folded
};

// One conformer block: half feed-forward, self-attention, convolution module, half
// feed-forward, final LayerNorm; every module pre-normed with a residual Add.
void writeConformer(const fs::path& file, const std::string& name, bool quantized, ConvModule form) {
  // All four blocks use seed 1024, so the f32 and int8 block of one form share float weights. The
  // exported form draws in a different order after the attention module, so its later weights
  // differ.
  GraphBuilder g(name, 1024);
  Products p{g, quantized};
  const std::int64_t d = kConformerWidth;
  g.input("x", onnx::TensorProto::FLOAT, {1, kFrames, d});
  // A half-step feed-forward: the residual adds 0.5 times the module's output.
  const auto feedForward = [&](const std::string& x) {
    // The large products per tensor (the quantizer's default), the others per column.
    const std::string h = swish(g, p.linear(layerNorm(g, x, d), d, kConformerHidden, Products::Scale::perTensor));
    const std::string f = p.linear(h, kConformerHidden, d, Products::Scale::perTensor);
    return g.op("Add", {x, g.op("Mul", {f, g.scalar(0.5f)})});
  };
  // "x" here is the graph input's name.
  std::string x = feedForward("x");
  {
    const std::string n = layerNorm(g, x, d);
    // q, k and v are three separate products of the same normed frames.
    const std::string a =
        attention(g, p.linear(n, d, d), p.linear(n, d, d), p.linear(n, d, d), kConformerHeads, d, kFrames);
    x = g.op("Add", {x, p.linear(a, d, d)});
  }
  // In the exported form the pointwise products are Convs built outside Products, so they stay
  // float even in the quantized block.
  if (form == ConvModule::exported) {
    const std::string channels = g.op("Transpose", {layerNorm(g, x, d)}, {{"perm", Dims{0, 2, 1}}});
    // The split sizes {d, d} on axis 1 cut the 2d channels into the two GLU halves.
    const auto halves =
        g.ops("Split", {pointwiseConv(g, channels, d, 2 * d), g.int64s({d, d})}, 2, {{"axis", std::int64_t{1}}});
    const std::string glu = g.op("Mul", {halves[0], g.op("Sigmoid", {halves[1]})});
    // The weights, then the bias, then foldBatchNorm's draws all come from g's generator, in that
    // order.
    std::normal_distribution<float> w(0.0f, 1.0f / 3.0f), b(0.0f, 0.02f);
    std::vector<float> weights(static_cast<std::size_t>(d * kKernel)), bias(static_cast<std::size_t>(d));
    for (auto& v : weights) v = w(g.generator());
    for (auto& v : bias) v = b(g.generator());
    foldBatchNorm(g, d, kKernel, weights, bias);
    const std::string conv =
        g.op("Conv", {glu, g.floats({d, 1, kKernel}, weights), g.floats({d}, bias)},
             {{"group", d}, {"kernel_shape", Dims{kKernel}}, {"pads", Dims{kKernel / 2, kKernel / 2}}});
    const std::string frames = g.op("Transpose", {pointwiseConv(g, swish(g, conv), d, d)}, {{"perm", Dims{0, 2, 1}}});
    x = g.op("Add", {x, frames});
  } else {
    const std::string n = layerNorm(g, x, d);
    // In the channels-last form the product output is [1, T, 2d], so Split runs on the last axis.
    const auto halves = g.ops("Split", {p.linear(n, d, 2 * d), g.int64s({d, d})}, 2, {{"axis", std::int64_t{-1}}});
    const std::string glu = g.op("Mul", {halves[0], g.op("Sigmoid", {halves[1]})});
    const std::string channels = g.op("Transpose", {glu}, {{"perm", Dims{0, 2, 1}}});
    const std::string conv =
        g.op("Conv", {channels, g.normal({d, 1, kKernel}, 1.0f / 3.0f), g.normal({d}, 0.02f)},
             {{"group", d}, {"kernel_shape", Dims{kKernel}}, {"pads", Dims{kKernel / 2, kKernel / 2}}});
    // The variance is drawn uniformly from [0.5, 1.5] to keep it positive, unlike the normal draws
    // used for scale, bias and mean.
    std::vector<float> variance(static_cast<std::size_t>(d));
    std::uniform_real_distribution<float> u(0.5f, 1.5f);
    for (auto& v : variance) v = u(g.generator());
    // BatchNormalization takes its inputs in this order: data, scale, bias, mean, variance.
    const std::string normed =
        g.op("BatchNormalization",
             {conv, g.normal({d}, 0.05f, 1.0f), g.normal({d}, 0.02f), g.normal({d}, 0.05f), g.floats({d}, variance)},
             {{"epsilon", 1e-5f}});
    const std::string frames = g.op("Transpose", {swish(g, normed)}, {{"perm", Dims{0, 2, 1}}});
    x = g.op("Add", {x, p.linear(frames, d, d)});
  }
  x = feedForward(x);
  // The final LayerNormalization is written inline instead of through layerNorm so that its output
  // can be named "y", the declared graph output.
  g.op("LayerNormalization", {x, g.normal({d}, 0.05f, 1.0f), g.normal({d}, 0.02f)},
       {{"axis", std::int64_t{-1}}, {"epsilon", 1e-5f}}, "y");
  g.output("y", {1, kFrames, d});
  g.write(file);
}

constexpr std::int64_t kVocabulary = 8198, kPredictor = 640, kEncoderWidth = 1024;

// One transducer decode step: the prediction network (embedding, two LSTM layers of
// 640 with their state in and out) and the joint over one encoder frame.
void writeTransducer(const fs::path& file) {
  // Products here uses the default quantized = false, so every product is float.
  GraphBuilder g("transducer_step", 640);
  Products p{g};
  const std::int64_t h = kPredictor;
  g.input("token", onnx::TensorProto::INT64, {1, 1});
  g.input("h_in", onnx::TensorProto::FLOAT, {2, 1, h});
  g.input("c_in", onnx::TensorProto::FLOAT, {2, 1, h});
  g.input("encoder_frame", onnx::TensorProto::FLOAT, {1, 1, kEncoderWidth});
  // Gather of the [1, 1] token from [V, h] gives [1, 1, h]. The Transpose moves it to the [seq,
  // batch, h] order that LSTM expects; both dimensions are 1.
  const std::string embedded = g.op("Gather", {g.normal({kVocabulary, h}, 0.5f), "token"});
  std::string y = g.op("Transpose", {embedded}, {{"perm", Dims{1, 0, 2}}});
  std::vector<std::string> hs, cs;
  const float deviation = 1.0f / std::sqrt(static_cast<float>(h));
  for (std::int64_t layer = 0; layer < 2; ++layer) {
    // Slicing axis 0 from layer to layer + 1 picks that layer's [1, 1, h] initial state.
    const std::string starts = g.int64s({layer}), ends = g.int64s({layer + 1}), axes = g.int64s({0});
    const std::string h0 = g.op("Slice", {"h_in", starts, ends, axes});
    const std::string c0 = g.op("Slice", {"c_in", starts, ends, axes});
    // The LSTM inputs are X, W [1, 4h, h], R [1, 4h, h], B [1, 8h], an empty sequence_lens,
    // initial_h and initial_c. Its three outputs are Y, Y_h and Y_c.
    const auto out = g.ops("LSTM",
                           {y, g.normal({1, 4 * h, h}, deviation), g.normal({1, 4 * h, h}, deviation),
                            g.normal({1, 8 * h}, 0.02f), "", h0, c0},
                           3, {{"hidden_size", h}});
    // Y is [seq, directions, batch, h]. Squeezing axis 1 gives the [seq, batch, h] input for the
    // next layer.
    y = g.op("Squeeze", {out[0], g.int64s({1})});
    hs.push_back(out[1]);
    cs.push_back(out[2]);
  }
  // Concatenating the per-layer Y_h on axis 0 gives [2, 1, h], the same shape as h_in.
  g.op("Concat", hs, {{"axis", std::int64_t{0}}}, "h_out");
  g.op("Concat", cs, {{"axis", std::int64_t{0}}}, "c_out");
  // Moves back to [batch, seq, h] for the joint products.
  const std::string predicted = g.op("Transpose", {y}, {{"perm", Dims{1, 0, 2}}});
  // The joint adds the projected encoder frame and the projected prediction, then applies Relu.
  const std::string joint =
      g.op("Relu", {g.op("Add", {p.linear("encoder_frame", kEncoderWidth, h), p.linear(predicted, h, h)})});
  p.linear(joint, h, kVocabulary, Products::Scale::perColumn, "logits");
  g.output("logits", {1, 1, kVocabulary});
  g.output("h_out", {2, 1, h});
  g.output("c_out", {2, 1, h});
  g.write(file);
}

constexpr std::int64_t kDecoderWidth = 512, kDecoderHeads = 8, kDecoderHidden = 2048, kDecoderLayers = 6, kCache = 200,
                       kDecoderVocabulary = 4096;

// One decoder step for a new token: per layer, self-attention whose key and value
// caches [1, 200, 512] come in and leave extended by the new position (present_*),
// cross-attention over keys and values of 188 encoder frames (computed once per
// utterance, so inputs here), feed-forward; then the logits.
void writeDecoder(const fs::path& file) {
  // Seed 512, with float products only.
  GraphBuilder g("decoder_step", 512);
  Products p{g};
  const std::int64_t d = kDecoderWidth;
  g.input("token", onnx::TensorProto::INT64, {1, 1});
  // Declares every layer's past and cross inputs before any node, so they follow "token" in graph
  // input order.
  for (std::int64_t l = 0; l < kDecoderLayers; ++l) {
    const std::string i = std::to_string(l);
    g.input("past_key_" + i, onnx::TensorProto::FLOAT, {1, kCache, d});
    g.input("past_value_" + i, onnx::TensorProto::FLOAT, {1, kCache, d});
    g.input("cross_key_" + i, onnx::TensorProto::FLOAT, {1, kFrames, d});
    g.input("cross_value_" + i, onnx::TensorProto::FLOAT, {1, kFrames, d});
  }
  std::string x = g.op("Gather", {g.normal({kDecoderVocabulary, d}, 1.0f), "token"});
  for (std::int64_t l = 0; l < kDecoderLayers; ++l) {
    const std::string i = std::to_string(l);
    {
      const std::string n = layerNorm(g, x, d);
      // Appends the new position on axis 1, 200 + 1 = 201. The present_key_i name makes the result
      // a graph output.
      const std::string key =
          g.op("Concat", {"past_key_" + i, p.linear(n, d, d)}, {{"axis", std::int64_t{1}}}, "present_key_" + i);
      const std::string value =
          g.op("Concat", {"past_value_" + i, p.linear(n, d, d)}, {{"axis", std::int64_t{1}}}, "present_value_" + i);
      // One query position attends over all 201 positions.
      const std::string a = attention(g, p.linear(n, d, d), key, value, kDecoderHeads, d, 1);
      x = g.op("Add", {x, p.linear(a, d, d)});
    }
    {
      const std::string q = p.linear(layerNorm(g, x, d), d, d);
      // The cross keys and values are used as given, with no projection in this graph.
      const std::string a = attention(g, q, "cross_key_" + i, "cross_value_" + i, kDecoderHeads, d, 1);
      x = g.op("Add", {x, p.linear(a, d, d)});
    }
    const std::string hidden = g.op("Relu", {p.linear(layerNorm(g, x, d), d, kDecoderHidden)});
    x = g.op("Add", {x, p.linear(hidden, kDecoderHidden, d)});
  }
  p.linear(layerNorm(g, x, d), d, kDecoderVocabulary, Products::Scale::perColumn, "logits");
  g.output("logits", {1, 1, kDecoderVocabulary});
  for (std::int64_t l = 0; l < kDecoderLayers; ++l) {
    // The outputs are declared after the nodes that produce them, each with 201 positions.
    g.output("present_key_" + std::to_string(l), {1, kCache + 1, d});
    g.output("present_value_" + std::to_string(l), {1, kCache + 1, d});
  }
  g.write(file);
}

// The inputs of every graph: written once, read by both benchmark programs.
class Manifest {
 public:
  // Input values use their own seed of 7, independent of the graph builders.
  Manifest(fs::path folder, std::uint32_t seed) : folder_(std::move(folder)), gen_(seed) {}

  // Makes name the current graph. Every later input is attributed to it and named after it, so
  // graph must come before that graph's inputs.
  void graph(const std::string& name, const std::string& file, const std::string& threads) {
    lines_ << "graph " << name << ' ' << file << ' ' << threads << '\n';
    current_ = name;
  }
  void normal(const std::string& name, const Dims& dims, float deviation) {
    std::normal_distribution<float> d(0.0f, deviation);
    std::vector<float> values(static_cast<std::size_t>(GraphBuilder::elements(dims)));
    for (auto& v : values) v = d(gen_);
    add(name, "float32", dims, values.data(), values.size() * sizeof(float));
  }
  // Writes a single value. It fits both [1, 1] and scalar dims, since each holds one element of 8
  // bytes.
  void int64(const std::string& name, const Dims& dims, std::int64_t value) {
    add(name, "int64", dims, &value, sizeof value);
  }
  // graphs.txt is written once, from the lines gathered so far.
  void write() const { std::ofstream(folder_ / "graphs.txt") << lines_.str(); }

 private:
  void add(const std::string& name, const char* type, const Dims& dims, const void* data, std::size_t bytes) {
    // Prefixing the graph name keeps equal input names apart; for example, "token" is used by two
    // graphs.
    const std::string file = current_ + "." + name + ".bin";
    std::ofstream(folder_ / file, std::ios::binary)
        .write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
    std::string shape;
    // {1, 188, 1024} becomes "1,188,1024"; empty dims become "-".
    for (auto d : dims) shape += (shape.empty() ? "" : ",") + std::to_string(d);
    lines_ << "input " << current_ << ' ' << name << ' ' << type << ' ' << (shape.empty() ? "-" : shape) << ' ' << file
           << '\n';
  }

  fs::path folder_;
  std::mt19937 gen_;
  std::ostringstream lines_;
  std::string current_;
};

// Text written as README.txt; it describes the folder's files, their formats and each graph.
constexpr const char* kReadme = R"(Graphs for timing the model runtime beside ONNX Runtime (written by
ml_benchmark_graphs from fixed seeds; run bench/ml/ml_vs_ort.sh to time them).

graphs.txt lists each graph ("graph <name> <file> <thread counts>") and its inputs
("input <graph> <name> <float32|int64> <dims, - for a scalar> <file>"); each input's
values are in <graph>.<input>.bin, raw little-endian. Weights are N(0, 1/sqrt(rows)).
Every graph is opset 17, batch 1, all shapes fixed. ort-times.txt, when there, holds
ONNX Runtime's median microseconds per case from the last full run of ml_vs_ort.sh
("<graph> <threads> <OMP_WAIT_POLICY or -> <us>"); time this runtime on the same case with
  build/bench/bin/ml_vs_ort_benchmark --graphs=<this folder> --benchmark_filter='^conformer_f32/threads:1/'
(one-thread cases pinned with taskset -c <core>, as the script does). Those figures
move with the machine's load (eight-thread ones most): for a decision, time both side
by side with ORT_NODE_MODULES=... ONLY="<graphs>" bench/ml/ml_vs_ort.sh build/bench <this folder>.

conformer_f32.onnx: one conformer block, d 1024, 8 heads of 128, feed-forward 4096, T 188.
  in  x [1,188,1024] float;  out y [1,188,1024]
  half FF: LayerNormalization, MatMul 1024x4096, Add(bias, .), x*Sigmoid(x), MatMul
    4096x1024, Add(bias, .), Mul 0.5, residual Add
  attention: LayerNormalization; q, k, v each MatMul 1024x1024 + Add(bias, .);
    Reshape [1,-1,8,128] + Transpose to [1,8,188,128] (k to [1,8,128,188]);
    MatMul [1,8,188,128]x[1,8,128,188], Mul 1/sqrt(128), Softmax(axis -1), MatMul by v;
    Transpose + Reshape to [1,188,1024]; MatMul 1024x1024 + bias; residual Add
  convolution: LayerNormalization; MatMul 1024x2048 + bias; Split + Mul(a, Sigmoid(b))
    (GLU); Transpose to [1,1024,188]; Conv k 9, group 1024, pads 4,4 (depthwise) + bias;
    BatchNormalization; x*Sigmoid(x); Transpose back; MatMul 1024x1024 + bias; residual Add
  second half FF as the first; final LayerNormalization -> y
conformer_export_f32.onnx, conformer_export_int8.onnx: the two blocks above with the
  convolution module as PyTorch exports it (the other modules as above, other weights):
    Transpose [0,2,1] to [1,1024,188]; Conv k 1, 2048 outputs + bias; Split axis 1 +
    Mul(a, Sigmoid(b)) (GLU); Conv k 9, group 1024, pads 4,4 with the batch norm folded
    into its weights and bias; x*Sigmoid(x); Conv k 1, 1024 outputs + bias; Transpose
    [0,2,1] back; residual Add. In the int8 block the MatMuls are quantized as below and
    the Convs stay float.
conformer_int8.onnx: the same block (same float weights before quantization) with every
  product by a constant weight written as a dynamic quantizer writes it:
    xq, xs, xz = DynamicQuantizeLinear(x); acc = MatMulInteger(xq, Wq int8, xz, Wz int8)
    f = Cast<to=FLOAT>(acc); s = Mul(xs, Ws); y = Mul(f, s); Add(bias, y)
  symmetric weights (Wz = 0); the FF products per tensor (scalar Ws, Wz), the attention
  and convolution-module products per column (Ws, Wz [N]). Attention products, the
  depthwise Conv and the norms stay float.
transducer_step.onnx: one decode step of a transducer.
  in  token int64 [1,1], h_in [2,1,640], c_in [2,1,640], encoder_frame [1,1,1024]
  out logits [1,1,8198], h_out [2,1,640], c_out [2,1,640]
  Gather of an 8198x640 embedding; two LSTM nodes (hidden 640; initial state Sliced from
  h_in/c_in; Y Squeezed); h_out/c_out Concat of Y_h/Y_c; joint: Relu(MatMul(frame,
  1024x640)+b + MatMul(pred, 640x640)+b), MatMul 640x8198 + b. Every product one row.
decoder_step.onnx: a 6-layer decoder, d 512, 8 heads of 64, FF 2048, one new token.
  in  token int64 [1,1]; for l in 0..5: past_key_l, past_value_l [1,200,512],
      cross_key_l, cross_value_l [1,188,512]
  out logits [1,1,4096]; present_key_l, present_value_l [1,201,512]
  per layer: LayerNormalization; q, k, v projections; present_* = Concat(past_*, new,
  axis 1); heads split as in the conformer; Softmax attention over 201 positions;
  output projection, residual; cross-attention: LayerNormalization, q projection,
  attention over cross_key_l/cross_value_l, output projection, residual; FF 512->2048
  Relu ->512, residual. Final LayerNormalization, MatMul 512x4096 + bias -> logits.
silero_vad_v5.onnx (when present): the Silero VAD v5 model, one window.
  in  input [1,576], state [2,1,128], sr int64 scalar (16000); out output, stateN
)";

}  // namespace

// Exits with 2 on a usage error, 1 when any write throws, and 0 otherwise.
int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <folder> [silero_vad_v5.onnx]\n", argv[0]);
    return 2;
  }
  try {
    const fs::path folder = argv[1];
    fs::create_directories(folder);
    // The four conformer variants differ only in quantization and in the form of the convolution
    // module.
    writeConformer(folder / "conformer_f32.onnx", "conformer_f32", false, ConvModule::channelsLast);
    writeConformer(folder / "conformer_int8.onnx", "conformer_int8", true, ConvModule::channelsLast);
    writeConformer(folder / "conformer_export_f32.onnx", "conformer_export_f32", false, ConvModule::exported);
    writeConformer(folder / "conformer_export_int8.onnx", "conformer_export_int8", true, ConvModule::exported);
    writeTransducer(folder / "transducer_step.onnx");
    writeDecoder(folder / "decoder_step.onnx");

    Manifest inputs(folder, 7);
    // Each conformer graph gets its own x, drawn one after another from the manifest's generator,
    // so the values differ per graph.
    for (const char* name : {"conformer_f32", "conformer_int8", "conformer_export_f32", "conformer_export_int8"}) {
      // "1,8" lists the thread counts to time for this graph.
      inputs.graph(name, std::string(name) + ".onnx", "1,8");
      inputs.normal("x", {1, kFrames, kConformerWidth}, 1.0f);
    }
    inputs.graph("transducer_step", "transducer_step.onnx", "1");
    inputs.int64("token", {1, 1}, 1234);
    inputs.normal("h_in", {2, 1, kPredictor}, 0.5f);
    inputs.normal("c_in", {2, 1, kPredictor}, 0.5f);
    inputs.normal("encoder_frame", {1, 1, kEncoderWidth}, 1.0f);
    inputs.graph("decoder_step", "decoder_step.onnx", "1");
    inputs.int64("token", {1, 1}, 321);
    for (std::int64_t l = 0; l < kDecoderLayers; ++l) {
      const std::string i = std::to_string(l);
      inputs.normal("past_key_" + i, {1, kCache, kDecoderWidth}, 1.0f);
      inputs.normal("past_value_" + i, {1, kCache, kDecoderWidth}, 1.0f);
      inputs.normal("cross_key_" + i, {1, kFrames, kDecoderWidth}, 1.0f);
      inputs.normal("cross_value_" + i, {1, kFrames, kDecoderWidth}, 1.0f);
    }
    // The VAD copy is optional. A path that does not exist is skipped without a message.
    if (argc == 3 && fs::exists(argv[2])) {
      fs::copy_file(argv[2], folder / "silero_vad_v5.onnx", fs::copy_options::overwrite_existing);
      inputs.graph("silero_vad", "silero_vad_v5.onnx", "1");
      inputs.normal("input", {1, 576}, 0.1f);
      inputs.normal("state", {2, 1, 128}, 0.1f);
      // sr is a scalar int64 holding 16000.
      inputs.int64("sr", {}, 16000);
    }
    // graphs.txt is written last, after every .bin file and graph.
    inputs.write();
    std::ofstream(folder / "README.txt") << kReadme;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
