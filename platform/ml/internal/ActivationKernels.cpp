// Activations with attributes (LeakyRelu, Elu, Selu, Celu, HardSigmoid, HardSwish,
// ThresholdedRelu, Softplus, Softsign, Gelu), the float tests IsNaN and IsInf, Dropout at
// inference, and random tensors shaped like another.

#include <cmath>
#include <cstring>
#include <random>

#include "platform/dsp/VectorMath.h"
#include "platform/ml/internal/Kernels.h"

namespace platform::ml::internal {

namespace {

// Applies `f` element by element in double precision and returns a tensor of the input's type and
// shape; only f32 and f64 are accepted, so float16 input fails here.
template <typename F>
Tensor mapFloat(const Node& node, const Tensor& x, F f) {
  Tensor y = Tensor::allocate(x.type, x.shape);
  if (x.type == ElementType::f32) {
    const float* px = x.as<float>();
    float* py = y.as<float>();
    // f32 values are widened to double, computed, then rounded to float once.
    for (std::int64_t i = 0; i < x.count; ++i) py[i] = static_cast<float>(f(static_cast<double>(px[i])));
  } else if (x.type == ElementType::f64) {
    const double* px = x.as<double>();
    double* py = y.as<double>();
    for (std::int64_t i = 0; i < x.count; ++i) py[i] = f(px[i]);
  } else {
    fail(node, std::string("element type ") + nameOf(x.type) + " is not supported (float or double only)");
  }
  return y;
}

// A generator seeded from the node's `seed` attribute (its bits: any float is a valid
// seed), or from the system without one.
std::mt19937_64 engineFor(const Node& node) {
  // Only a float-kind `seed` is used; a seed of any other kind falls through to the system source.
  if (const auto* seed = node.attr("seed"); seed && seed->kind == Attribute::Kind::f) {
    std::uint32_t bits = 0;
    // The float's bit pattern becomes the seed, so equal floats give equal streams, while 0.0 and
    // -0.0 give different ones.
    std::memcpy(&bits, &seed->f, sizeof bits);
    return std::mt19937_64(bits);
  }
  // Without a seed every call draws from random_device and results are not reproducible.
  return std::mt19937_64(std::random_device{}());
}

}  // namespace

void kernelActivation(const Node& node, Inputs in, Outputs& out, RunContext& context) {
  const Tensor& x = input(node, in, 0);
  const std::string& op = node.op;
  // Only f32 Gelu takes the vector path; f64 Gelu goes through mapFloat below.
  if (op == "Gelu" && x.type == ElementType::f32) {
    const auto f = node.attrString("approximate", "none") == "tanh" ? dsp::geluTanh : dsp::gelu;
    Tensor y = Tensor::allocate(x.type, x.shape);
    const float* px = x.as<float>();
    float* py = y.as<float>();
    // The output is split into [i, e) chunks of kElementsPerChunk elements, each writing its own
    // range of `py`, so chunks can run on separate threads.
    forEachChunk(context, x.count, kElementsPerChunk,
                 [&](std::int64_t i, std::int64_t e) { f(px + i, py + i, static_cast<std::size_t>(e - i)); });
    out[0] = std::move(y);
    return;
  }
  // One alpha read for every op, with a default per op: 0.01 for LeakyRelu, 0.2 for HardSigmoid,
  // the Selu constant for Selu, 1 otherwise (Elu, Celu, ThresholdedRelu); ops without alpha ignore
  // it.
  const double alpha = node.attrFloat("alpha", op == "LeakyRelu"     ? 0.01f
                                               : op == "HardSigmoid" ? 0.2f
                                               : op == "Selu"        ? 1.67326319217681884765625f
                                                                     : 1.0f);
  if (op == "LeakyRelu") {
    out[0] = mapFloat(node, x, [alpha](double v) { return v < 0 ? alpha * v : v; });
  } else if (op == "Elu") {
    out[0] = mapFloat(node, x, [alpha](double v) { return v < 0 ? alpha * (std::exp(v) - 1) : v; });
  } else if (op == "Celu") {
    // Worked value with alpha 1 and v = -1: max(0, -1) is 0 and min(0, e^-1 - 1) is about -0.632,
    // so the result is about -0.632.
    out[0] = mapFloat(
        node, x, [alpha](double v) { return std::max(0.0, v) + std::min(0.0, alpha * (std::exp(v / alpha) - 1)); });
  } else if (op == "Selu") {
    const double gamma = node.attrFloat("gamma", 1.05070102214813232421875f);
    out[0] = mapFloat(node, x, [alpha, gamma](double v) { return gamma * (v > 0 ? v : alpha * (std::exp(v) - 1)); });
  } else if (op == "HardSigmoid") {
    const double beta = node.attrFloat("beta", 0.5f);
    out[0] = mapFloat(node, x, [alpha, beta](double v) { return std::max(0.0, std::min(1.0, alpha * v + beta)); });
  } else if (op == "HardSwish") {
    // HardSwish uses fixed 1/6 and 0.5 rather than the alpha and beta attributes: v = 3 gives 3, v
    // = -1 gives -1 × 1/3, about -0.333, and v <= -3 gives 0.
    out[0] = mapFloat(node, x, [](double v) { return v * std::max(0.0, std::min(1.0, v / 6 + 0.5)); });
  } else if (op == "ThresholdedRelu") {
    // The comparison is strict: a value equal to alpha gives 0.
    out[0] = mapFloat(node, x, [alpha](double v) { return v > alpha ? v : 0.0; });
  } else if (op == "Softplus") {
    // log(1 + e^v) without overflow for large v.
    out[0] = mapFloat(node, x, [](double v) { return v > 0 ? v + std::log1p(std::exp(-v)) : std::log1p(std::exp(v)); });
  } else if (op == "Gelu") {
    // Both forms here run in double for f64 input or non-f32 Gelu; the tanh form matches the
    // `approximate = "tanh"` setting of the vector path above.
    if (node.attrString("approximate", "none") == "tanh")
      out[0] = mapFloat(node, x, [](double v) {
        return 0.5 * v * (1 + std::tanh(std::sqrt(2 / M_PI) * (v + 0.044715 * v * v * v)));
      });
    else out[0] = mapFloat(node, x, [](double v) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); });
  } else if (op == "Softsign") {
    out[0] = mapFloat(node, x, [](double v) { return v / (1 + std::fabs(v)); });
  } else {
    fail(node, "unknown activation");
  }
}

void kernelIsNaNOrInf(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& x = input(node, in, 0);
  // Values are read through loadAsDouble, so float16 input works here too.
  if (!isFloating(x.type)) fail(node, "takes float, float16 or double");
  const bool nan = node.op == "IsNaN";
  const bool negative = node.attrInt("detect_negative", 1) != 0, positive = node.attrInt("detect_positive", 1) != 0;
  Tensor y = Tensor::allocate(ElementType::boolean, x.shape);
  for (std::int64_t i = 0; i < x.count; ++i) {
    const double v = loadAsDouble(x.data, x.type, i);
    // The detect flags apply only to IsInf: -inf with detect_negative 0 gives false; NaN always
    // gives false for IsInf, since isinf is false for it.
    y.as<std::uint8_t>()[i] = nan ? std::isnan(v) : std::isinf(v) && (v > 0 ? positive : negative);
  }
  out[0] = std::move(y);
}

// At inference (and with ratio 0) Dropout passes its input through and the mask is all
// true. In training mode each element is kept with probability 1 - ratio and scaled by
// 1 / (1 - ratio); the `seed` attribute makes the mask reproducible.
void kernelDropout(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& x = input(node, in, 0);
  // Before opset 12 the ratio is an attribute; from 12 on it defaults to 0.5 and a non-empty input
  // 1 overrides it in either case.
  double ratio = node.opset < 12 ? node.attrFloat("ratio", 0.5f) : 0.5;
  if (hasInput(in, 1) && in[1]->count > 0) ratio = loadAsDouble(in[1]->data, in[1]->type, 0);
  // Training mode only when the optional input 2 is present, non-empty and non-zero; otherwise
  // this is inference.
  const bool training = hasInput(in, 2) && in[2]->count > 0 && in[2]->intAt(0) != 0;
  Tensor mask = Tensor::allocate(ElementType::boolean, x.shape);
  // The mask starts all true, which is the inference result and is overwritten element by element
  // in training.
  std::memset(mask.data, 1, mask.bytes());
  if (!training || ratio == 0) {
    out[0] = x;
  } else {
    // Ratio 0 already returned above, so only values strictly between 0 and 1 pass; 1 would make
    // the scale 1 / (1 - ratio) infinite.
    if (!(ratio > 0 && ratio < 1)) fail(node, "ratio must be in [0, 1)");
    if (!isFloating(x.type)) fail(node, "training mode takes float input");
    std::mt19937_64 engine = engineFor(node);
    std::bernoulli_distribution keep(1 - ratio);
    Tensor y = Tensor::allocate(x.type, x.shape);
    for (std::int64_t i = 0; i < x.count; ++i) {
      const bool k = keep(engine);
      mask.as<std::uint8_t>()[i] = k;
      // With ratio 0.5 a kept value of 3 becomes 6 and a dropped one 0, keeping the expected sum
      // unchanged.
      storeFromDouble(y.data, y.type, i, k ? loadAsDouble(x.data, x.type, i) / (1 - ratio) : 0.0);
    }
    out[0] = std::move(y);
  }
  // The mask is only written when the node declares a second output.
  if (out.size() > 1) out[1] = std::move(mask);
}

// RandomNormalLike / RandomUniformLike: the `seed` attribute makes the values
// reproducible; without it every call draws new ones.
void kernelRandomLike(const Node& node, Inputs in, Outputs& out, RunContext&) {
  const Tensor& x = input(node, in, 0);
  ElementType type = x.type;
  if (const auto* dtype = node.attr("dtype"); dtype && dtype->kind == Attribute::Kind::i) {
    // The codes are ONNX element type numbers: 1 float, 10 float16, 11 double; any other dtype
    // fails.
    switch (dtype->i) {
      case 1: type = ElementType::f32; break;
      case 10: type = ElementType::f16; break;
      case 11: type = ElementType::f64; break;
      default: fail(node, "dtype must be a float type");
    }
  }
  // Without dtype the input's own type must already be floating.
  if (!isFloating(type)) fail(node, "the output must be float, float16 or double");
  std::mt19937_64 engine = engineFor(node);
  Tensor y = Tensor::allocate(type, x.shape);
  if (node.op == "RandomNormalLike") {
    std::normal_distribution<double> d(node.attrFloat("mean", 0), node.attrFloat("scale", 1));
    for (std::int64_t i = 0; i < y.count; ++i) storeFromDouble(y.data, type, i, d(engine));
  } else {
    const double low = node.attrFloat("low", 0), high = node.attrFloat("high", 1);
    // The strict comparison also rejects NaN bounds, since any comparison with NaN is false.
    if (!(low < high)) fail(node, "low must be below high");
    std::uniform_real_distribution<double> d(low, high);
    for (std::int64_t i = 0; i < y.count; ++i) storeFromDouble(y.data, type, i, d(engine));
  }
  out[0] = std::move(y);
}

}  // namespace platform::ml::internal
