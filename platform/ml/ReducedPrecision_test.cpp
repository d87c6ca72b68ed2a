// Graphs as the model families ship them in reduced precision: a dynamically quantized
// int8 product (DynamicQuantizeLinear -> MatMulInteger -> rescale) against its float
// reference, and a float16 block against its float twin.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

#include "platform/ml/MLModel.h"
#include "platform/ml/internal/Graph.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/TempDir.h"

namespace platform::ml {
namespace {

// Uniform values in [-scale, scale) from their own seeded generator, so each test input is
// reproducible and x and w use different streams.
std::vector<float> uniform(std::size_t n, float scale, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen);
  return v;
}

// Fills a fresh array in flat index order through setValue; the float16 test reads the stored
// values back to get weights as that type holds them.
MLMultiArray arrayOf(const std::vector<std::int64_t>& shape, const std::vector<float>& values,
                     MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
  MLMultiArray a(shape, type);
  for (std::size_t i = 0; i < values.size(); ++i) a.setValue(static_cast<std::int64_t>(i), values[i]);
  return a;
}

// Square root of the summed squared difference over the summed squared reference; an all-zero
// reference makes the norm zero and the result non-finite, so any EXPECT_LT on it fails.
double relativeError(const MLMultiArray& y, const std::vector<double>& reference) {
  double diff = 0, norm = 0;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    const double d = y.value(static_cast<std::int64_t>(i)) - reference[i];
    diff += d * d;
    norm += reference[i] * reference[i];
  }
  return std::sqrt(diff / norm);
}

// y = x W with W kept as int8 (per-column zero points) and x quantized per call.
TEST(ReducedPrecision, dynamicallyQuantizedMatMulMatchesItsFloatReference) {
  // T rows of x, D shared inner size, N columns of W.
  constexpr int T = 12, D = 96, N = 40;
  const auto x = uniform(T * D, 2.0f, 1);
  const auto w = uniform(D * N, 0.5f, 2);
  // Asymmetric per-column int8 weights, as a quantizer writes them.
  std::vector<int> wq(D * N), zero(N);
  // One scale for all weights maps the largest magnitude to 120, so adding a zero point in [-2, 2]
  // stays inside int8 (120 + 2 = 122).
  float wScale = 0;
  for (float v : w) wScale = std::max(wScale, std::fabs(v));
  wScale /= 120.0f;
  // Zero points cycle -2, -1, 0, 1, 2 across columns; column 7 gets 0.
  for (int n = 0; n < N; ++n) zero[n] = (n % 5) - 2;
  // i % N is the column of the row-major [D, N] index i.
  for (int i = 0; i < D * N; ++i)
    wq[i] = std::clamp(static_cast<int>(std::nearbyint(w[i] / wScale)) + zero[i % N], -128, 127);
  std::ostringstream text;
  text << "<ir_version: 8, opset_import: [\"\" : 17]>\n"
       << "q (float[" << T << ", " << D << "] x) => (float[" << T << ", " << N << "] y)\n"
       << "<int8[" << D << ", " << N << "] W = {";
  for (int i = 0; i < D * N; ++i) text << (i ? ", " : "") << wq[i];
  text << "}, int8[" << N << "] Wz = {";
  for (int n = 0; n < N; ++n) text << (n ? ", " : "") << zero[n];
  // DynamicQuantizeLinear yields uint8 x with its scale and zero point, MatMulInteger subtracts
  // both zero points and sums in integers, Cast to = 1 turns the sum into float, and the two
  // scales multiply it back.
  text << "}, float Ws = {" << wScale << "}> {\n"
       << "  xq, xs, xz = DynamicQuantizeLinear(x)\n"
       << "  acc = MatMulInteger(xq, W, xz, Wz)\n"
       << "  accf = Cast<to = 1>(acc)\n"
       << "  s = Mul(xs, Ws)\n"
       << "  y = Mul(accf, s)\n"
       << "}\n";
  voxl::testing::TempDir dir;
  // The same text goes through a model folder and the public load and prediction path, and y is
  // read by name.
  auto model = MLModel::load(voxl::testing::writeModelFolder(dir.path(), "Q", text.str()));
  const auto y =
      model->prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue(arrayOf({T, D}, x))}})).multiArray("y");

  // The float product, and the product of exactly the quantized values (which the
  // integer path must reproduce up to float rounding).
  float lo = 0, hi = 0;
  for (float v : x) lo = std::min(lo, v), hi = std::max(hi, v);
  // Recomputes the operator's scale and zero point: for lo = -2 and hi = 2, xs = 4/255 and -lo/xs
  // = 127.5, which nearbyint rounds half to even, giving 128.
  const float xs = (hi - lo) / 255.0f;
  const int xz = static_cast<int>(std::nearbyint(-lo / xs));
  std::vector<double> reference(T * N), quantized(T * N);
  // For each output cell, f is the float product of the original values and q is the integer
  // product of exactly the quantized values, summed in int64, then scaled by xs * wScale.
  for (int t = 0; t < T; ++t)
    for (int n = 0; n < N; ++n) {
      double f = 0;
      std::int64_t q = 0;
      for (int d = 0; d < D; ++d) {
        f += static_cast<double>(x[t * D + d]) * w[d * N + n];
        const int xq = std::clamp(static_cast<int>(std::nearbyint(x[t * D + d] / xs)) + xz, 0, 255);
        q += static_cast<std::int64_t>(xq - xz) * (wq[d * N + n] - zero[n]);
      }
      reference[t * N + n] = f;
      quantized[t * N + n] = static_cast<double>(q) * xs * wScale;
    }
  // The integer path must reproduce the product of the quantized values up to float rounding.
  EXPECT_LT(relativeError(y, quantized), 1e-6);
  EXPECT_LT(relativeError(y, reference), 2e-2);  // the quantization error of 8-bit x and W
}

// Weight-only quantization: MatMul(x, DequantizeLinear(W)) with W int8 per column. The
// weights stay int8 in the loaded graph (no float copy of them) and the product equals
// the float product of the dequantized weights.
TEST(ReducedPrecision, weightOnlyQuantizedMatMulKeepsItsWeightsInt8) {
  constexpr int T = 7, D = 80, N = 300;  // more columns than one dequantized block
  const auto x = uniform(T * D, 1.0f, 3);
  const auto w = uniform(D * N, 0.3f, 4);
  std::vector<float> scale(N, 0.0f);
  std::vector<int> zero(N), wq(D * N);
  // Each column's scale maps its largest magnitude to 120, so zero points in [-3, 3] stay inside
  // int8 (120 + 3 = 123).
  for (int i = 0; i < D * N; ++i) scale[i % N] = std::max(scale[i % N], std::fabs(w[i]) / 120.0f);
  // Zero points cycle -3 through 3 across columns.
  for (int n = 0; n < N; ++n) zero[n] = (n % 7) - 3;
  for (int i = 0; i < D * N; ++i)
    wq[i] = std::clamp(static_cast<int>(std::nearbyint(w[i] / scale[i % N])) + zero[i % N], -128, 127);
  std::ostringstream text;
  text << "<ir_version: 8, opset_import: [\"\" : 17]>\n"
       << "q (float[" << T << ", " << D << "] x) => (float[" << T << ", " << N << "] y)\n"
       << "<int8[" << D << ", " << N << "] Wq = {";
  for (int i = 0; i < D * N; ++i) text << (i ? ", " : "") << wq[i];
  text << "}, int8[" << N << "] Wz = {";
  for (int n = 0; n < N; ++n) text << (n ? ", " : "") << zero[n];
  text << "}, float[" << N << "] Ws = {";
  for (int n = 0; n < N; ++n) text << (n ? ", " : "") << scale[n];
  // axis = 1 applies the N scales and zero points per column of the [D, N] weight.
  text << "}> {\n  W = DequantizeLinear<axis = 1>(Wq, Ws, Wz)\n  y = MatMul(x, W)\n}\n";
  const std::string bytes = voxl::testing::onnxModelBytes(text.str());

  // The graph is also loaded directly so its constants can be inspected before any prediction.
  const auto loaded = internal::loadGraph(std::as_bytes(std::span(bytes.data(), bytes.size())), "q");
  // Any constant holding D * N = 24000 values that is not int8 counts as a dequantized copy; the
  // check goes by element count alone.
  for (const auto& [slot, t] : loaded.graph->constants)
    EXPECT_FALSE(t.count == D * N && t.type != internal::ElementType::i8) << "a float copy of the weights";

  voxl::testing::TempDir dir;
  auto model = MLModel::load(voxl::testing::writeModelFolder(dir.path(), "Q", text.str()));
  const auto y =
      model->prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue(arrayOf({T, D}, x))}})).multiArray("y");
  // dequantized uses (wq - zero) * scale, exactly what DequantizeLinear yields, so it gets the
  // tight bound; reference uses the unquantized weights and the looser one.
  std::vector<double> reference(T * N), dequantized(T * N);
  for (int t = 0; t < T; ++t)
    for (int n = 0; n < N; ++n)
      for (int d = 0; d < D; ++d) {
        reference[t * N + n] += static_cast<double>(x[t * D + d]) * w[d * N + n];
        dequantized[t * N + n] += static_cast<double>(x[t * D + d]) * ((wq[d * N + n] - zero[n]) * scale[n]);
      }
  EXPECT_LT(relativeError(y, dequantized), 1e-5);
  EXPECT_LT(relativeError(y, reference), 1e-2);
}

// A conformer-shaped block (feed-forward with swish, self-attention, depthwise
// convolution, residuals) in float16 against the same graph and weights in float.
TEST(ReducedPrecision, float16BlockMatchesItsFloatTwin) {
  // The body hardcodes 48 and 128, which must stay equal to T and D; pads 7 = (K - 1) / 2 keep the
  // convolution output at 48 frames.
  constexpr int T = 48, D = 128, F = 512, K = 15;
  // TYPE is a placeholder for the element type of input and output; Sigmoid then Mul forms the
  // swish, and group = 128 with Wd [D, 1, K] gives one filter per channel.
  const char* body = R"(
  (TYPE[1, 48, 128] x) => (TYPE[1, 48, 128] y) {
    n = LayerNormalization<axis = -1>(x, g, b)
    h = MatMul(n, W1)
    s = Sigmoid(h)
    a = Mul(h, s)
    f = MatMul(a, W2)
    r = Add(x, f)
    q = MatMul(r, Wq)
    k = MatMul(r, Wk)
    v = MatMul(r, Wv)
    kt = Transpose<perm = [0, 2, 1]>(k)
    sc = MatMul(q, kt)
    p = Softmax<axis = -1>(sc)
    att = MatMul(p, v)
    r2 = Add(r, att)
    c = Transpose<perm = [0, 2, 1]>(r2)
    dc = Conv<group = 128, pads = [7, 7]>(c, Wd)
    dt = Transpose<perm = [0, 2, 1]>(dc)
    y = Add(r2, dt)
  })";
  struct Weight {
    const char* name;
    std::vector<std::int64_t> shape;
    float scale;
  };
  // The scales keep each product in a range float16 holds; g is remapped to lie near one below.
  const Weight weights[] = {{"g", {D}, 1.0f},       {"b", {D}, 0.1f},        {"W1", {D, F}, 0.09f},
                            {"W2", {F, D}, 0.045f}, {"Wq", {D, D}, 0.05f},   {"Wk", {D, D}, 0.05f},
                            {"Wv", {D, D}, 0.09f},  {"Wd", {D, 1, K}, 0.25f}};
  const auto x = uniform(T * D, 1.0f, 7);
  // Builds and runs one variant; half selects float16 for the signature, the initializers and the
  // input array.
  auto run = [&](bool half) {
    voxl::testing::SmallModel small;
    std::string graph = body;
    // Each replace changes the first TYPE left, so two calls cover the input and then the output.
    graph.replace(graph.find("TYPE"), 4, half ? "float16" : "float");
    graph.replace(graph.find("TYPE"), 4, half ? "float16" : "float");
    small.onnxText = "<ir_version: 8, opset_import: [\"\" : 17]>\nblock" + graph;
    // Reset on every call, so both variants draw the same weights in the same order.
    std::uint32_t seed = 10;
    for (const auto& w : weights) {
      std::size_t count = 1;
      for (auto d : w.shape) count *= static_cast<std::size_t>(d);
      auto values = uniform(count, w.scale, seed++);
      // g becomes 1 + v * 0.1 with v in [-1, 1), keeping LayerNormalization's scale between 0.9
      // and 1.1.
      if (std::string(w.name) == "g")
        for (auto& v : values) v = 1.0f + v * 0.1f;
      // Both graphs hold the same (float16-representable) weights.
      const auto rounded = arrayOf({static_cast<std::int64_t>(count)}, values, MLMultiArrayDataType::float16);
      // The float variant also receives the values as float16 stores them, so the two runs differ
      // only in the arithmetic.
      for (std::size_t i = 0; i < count; ++i)
        values[i] = static_cast<float>(rounded.value(static_cast<std::int64_t>(i)));
      small.initializers.push_back({w.name, w.shape, std::move(values), half});
    }
    voxl::testing::TempDir dir;
    auto model = MLModel::load(voxl::testing::writeModelFolder(dir.path(), half ? "H" : "F", small));
    const auto type = half ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32;
    return model->prediction(MLDictionaryFeatureProvider({{"x", MLFeatureValue(arrayOf({1, T, D}, x, type))}}))
        .multiArray("y");
  };
  // The float run's output serves as the reference for the float16 output, which must come back as
  // float16 and within 1e-2 relative error.
  const auto full = run(false);
  const auto half = run(true);
  EXPECT_EQ(half.dataType(), MLMultiArrayDataType::float16);
  std::vector<double> reference(static_cast<std::size_t>(full.count()));
  for (std::int64_t i = 0; i < full.count(); ++i) reference[static_cast<std::size_t>(i)] = full.value(i);
  EXPECT_LT(relativeError(half, reference), 1e-2);
}

}  // namespace
}  // namespace platform::ml
