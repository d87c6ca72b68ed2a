// Element-wise kernels: binary arithmetic and comparisons with numpy broadcasting,
// and unary math. Float16 tensors are computed in float and rounded back. Float work
// goes through the vector math of platform/dsp, split across the pool when large.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/dsp/VectorMath.h"
#include "platform/ml/internal/Kernels.h"
#include "platform/ml/internal/WorkerPool.h"

namespace platform::ml::internal {

// Splits [0, count) into contiguous ranges and calls body(begin, end) on each. The number of
// ranges is the pool's concurrency, capped by count / grain, so no range is much smaller than
// grain. With no pool, or with only one range, the body runs once on the caller's thread. Example:
// count 10000, grain 4096 and concurrency 8 give two ranges, [0, 5000) and [5000, 10000).
void forEachChunk(RunContext& context, std::int64_t count, std::int64_t grain,
                  const std::function<void(std::int64_t, std::int64_t)>& body) {
  if (count <= 0) return;
  grain = std::max<std::int64_t>(grain, 1);
  const std::int64_t most = context.pool ? context.pool->concurrency() : 1;
  const std::int64_t chunks = std::min(most, count / grain);
  if (chunks <= 1) return body(0, count);
  // Bounds come from count * c / chunks, so the ranges tile the span exactly and their sizes
  // differ by at most one.
  context.pool->parallelFor(static_cast<int>(chunks),
                            [&](int c) { body(count * c / chunks, count * (c + 1) / chunks); });
}

// Returns the length of the contiguous block that small repeats across out, or 0 when small is not
// such a row. It walks the trailing dimensions of both shapes together and multiplies while they
// match; after the first mismatch, every remaining dimension of small must be 1. Example: small
// [1, 768] against out [4, 16, 768] gives 768, while small [16, 1] gives 0 because its 16 comes
// after a mismatch. A scalar gives 1.
std::int64_t rowLength(const std::vector<std::int64_t>& small, const std::vector<std::int64_t>& out) {
  // A shape with more dimensions than out cannot be a row of it.
  if (small.size() > out.size()) return 0;
  std::int64_t m = 1;
  bool inRow = true;
  for (std::size_t k = 0; k < small.size(); ++k) {
    const std::int64_t d = small[small.size() - 1 - k], o = out[out.size() - 1 - k];
    if (inRow && d == o) {
      m *= d;
      continue;
    }
    inRow = false;
    if (d != 1) return 0;
  }
  return m;
}

namespace {

// Returns t itself when the type already matches; otherwise returns a new tensor of the same
// shape.
Tensor converted(const Tensor& t, ElementType type) {
  if (t.type == type) return t;
  Tensor out = Tensor::allocate(type, t.shape);
  const auto n = static_cast<std::size_t>(t.count);
  // Float16 to and from float32 goes through the vector routines. Every other pair is a flat
  // strided copy with per-element conversion.
  if (t.type == ElementType::f16 && type == ElementType::f32) {
    dsp::halfToFloat(t.as<std::uint16_t>(), out.as<float>(), n);
    return out;
  }
  if (t.type == ElementType::f32 && type == ElementType::f16) {
    dsp::floatToHalf(t.as<float>(), out.as<std::uint16_t>(), n);
    return out;
  }
  const std::vector<std::int64_t> strides{1};
  const std::vector<std::int64_t> flat{t.count};
  copyStrided(t.data, t.type, strides, out.data, type, strides, flat);
  return out;
}

// Calls f(outIndex, aIndex, bIndex) for every element of the broadcast output.
template <typename F>
void forEachBroadcast(const std::vector<std::int64_t>& outShape, const std::vector<std::int64_t>& sa,
                      const std::vector<std::int64_t>& sb, F f) {
  const std::size_t rank = outShape.size();
  std::int64_t total = 1;
  for (auto d : outShape) total *= d;
  // An empty output calls nothing. A scalar output calls f once with all offsets 0.
  if (total == 0) return;
  if (rank == 0) {
    f(0, 0, 0);
    return;
  }
  // Walks the output one innermost row at a time. sa and sb give each operand's element stride per
  // output dimension. The outer indices set the row's starting offsets, and the row then steps by
  // the innermost strides.
  const std::int64_t inner = outShape[rank - 1];
  const std::int64_t ia = sa[rank - 1], ib = sb[rank - 1];
  std::vector<std::int64_t> index(rank, 0);
  std::int64_t o = 0;
  while (o < total) {
    std::int64_t offA = 0, offB = 0;
    for (std::size_t k = 0; k + 1 < rank; ++k) {
      offA += index[k] * sa[k];
      offB += index[k] * sb[k];
    }
    for (std::int64_t j = 0; j < inner; ++j) f(o + j, offA + j * ia, offB + j * ib);
    o += inner;
    // Odometer over the outer indices, last one fastest. The loop ends when o reaches total, not
    // on a carry.
    for (std::size_t k = rank - 1; k > 0; --k) {
      if (++index[k - 1] < outShape[k - 1]) break;
      index[k - 1] = 0;
    }
  }
}

template <typename T, typename R, typename Op>
void applyBinary(const Tensor& a, const Tensor& b, Tensor& out, Op op) {
  const T* pa = a.as<T>();
  const T* pb = b.as<T>();
  R* po = out.as<R>();
  const std::int64_t n = out.count;
  // Three shortcuts come before the general walk. Equal shapes index all three tensors with the
  // same i. A single-element operand is read once and paired with every element of the other.
  if (a.count == n && b.count == n && a.shape == b.shape) {
    for (std::int64_t i = 0; i < n; ++i) po[i] = op(pa[i], pb[i]);
  } else if (b.count == 1 && a.count == n) {
    const T v = pb[0];
    for (std::int64_t i = 0; i < n; ++i) po[i] = op(pa[i], v);
  } else if (a.count == 1 && b.count == n) {
    const T v = pa[0];
    for (std::int64_t i = 0; i < n; ++i) po[i] = op(v, pb[i]);
  } else {
    forEachBroadcast(out.shape, broadcastStrides(a.shape, out.shape), broadcastStrides(b.shape, out.shape),
                     [&](std::int64_t o, std::int64_t i, std::int64_t j) { po[o] = op(pa[i], pb[j]); });
  }
}

// Signed integer arithmetic without undefined overflow: wraps like two's complement.
template <typename T>
T wrapAdd(T a, T b) {
  using U = std::make_unsigned_t<T>;
  // Unsigned arithmetic wraps modulo 2^N without undefined behaviour, and converting back gives
  // the two's complement result. Example for int8: 127 + 1 is 128 unsigned, which becomes -128.
  return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
}
template <typename T>
T wrapSub(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(a) - static_cast<U>(b));
}
template <typename T>
T wrapMul(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(a) * static_cast<U>(b));
}

template <typename T>
void arithmetic(const Node& node, const std::string& op, const Tensor& a, const Tensor& b, Tensor& out) {
  if constexpr (std::is_floating_point_v<T>) {
    if (op == "Add") return applyBinary<T, T>(a, b, out, [](T x, T y) { return x + y; });
    if (op == "Sub") return applyBinary<T, T>(a, b, out, [](T x, T y) { return x - y; });
    if (op == "Mul") return applyBinary<T, T>(a, b, out, [](T x, T y) { return x * y; });
    if (op == "Div") return applyBinary<T, T>(a, b, out, [](T x, T y) { return x / y; });
    if (op == "Pow")
      return applyBinary<T, T>(a, b, out, [](T x, T y) { return y == T(2) ? x * x : static_cast<T>(std::pow(x, y)); });
    if (op == "PRelu") return applyBinary<T, T>(a, b, out, [](T x, T y) { return x < T(0) ? x * y : x; });
    if (op == "Mod") {
      // Float Mod is handled only as C's fmod here, so fmod=0 fails the node.
      if (node.attrInt("fmod", 0) == 0) fail(node, "float Mod needs fmod=1");
      return applyBinary<T, T>(a, b, out, [](T x, T y) { return static_cast<T>(std::fmod(x, y)); });
    }
    // Min and Max propagate NaN.
    if (op == "Min") return applyBinary<T, T>(a, b, out, [](T x, T y) { return std::isnan(x) || x < y ? x : y; });
    // As with Min: a NaN x is returned directly, and a NaN y makes x > y false, so y is returned.
    // NaN from either side reaches the output.
    if (op == "Max") return applyBinary<T, T>(a, b, out, [](T x, T y) { return std::isnan(x) || x > y ? x : y; });
  } else {
    if (op == "Min") return applyBinary<T, T>(a, b, out, [](T x, T y) { return x < y ? x : y; });
    if (op == "Max") return applyBinary<T, T>(a, b, out, [](T x, T y) { return x > y ? x : y; });
    if (op == "Add") return applyBinary<T, T>(a, b, out, wrapAdd<T>);
    if (op == "PRelu")
      return applyBinary<T, T>(a, b, out, [](T x, T y) {
        // Only signed types can be negative; unsigned PRelu passes x through unchanged.
        if constexpr (std::is_signed_v<T>) return x < 0 ? wrapMul<T>(x, y) : x;
        (void)y;
        return x;
      });
    if (op == "Mod") {
      // fmod=1 keeps the dividend's sign (C's %); fmod=0 the divisor's (Python's %).
      const bool cStyle = node.attrInt("fmod", 0) != 0;
      bool divideByZero = false;
      applyBinary<T, T>(a, b, out, [&](T x, T y) -> T {
        // A zero divisor is recorded and yields 0, and the walk goes on. The failure is raised
        // once, after the whole tensor.
        if (y == 0) {
          divideByZero = true;
          return 0;
        }
        if constexpr (std::is_signed_v<T>) {
          if (y == -1) return 0;  // also for the minimum, whose quotient would overflow
          T r = static_cast<T>(x % y);
          // Python-style result: a nonzero remainder whose sign differs from the divisor's is
          // shifted by one divisor. Example: -7 % 3 is -1 in C, then -1 + 3 = 2; 7 % -3 is 1, then
          // 1 - 3 = -2.
          if (!cStyle && r != 0 && ((r < 0) != (y < 0))) r = static_cast<T>(r + y);
          return r;
        } else {
          return static_cast<T>(x % y);
        }
      });
      if (divideByZero) fail(node, "integer modulo by zero");
      return;
    }
    if (op == "Sub") return applyBinary<T, T>(a, b, out, wrapSub<T>);
    if (op == "Mul") return applyBinary<T, T>(a, b, out, wrapMul<T>);
    if (op == "Div") {
      bool divideByZero = false;
      applyBinary<T, T>(a, b, out, [&](T x, T y) -> T {
        if (y == 0) {
          divideByZero = true;
          return 0;
        }
        // Division by -1 is done as negation through wrapSub, so the minimum maps to itself
        // instead of overflowing. Other quotients truncate toward zero.
        if constexpr (std::is_signed_v<T>)
          if (y == -1) return wrapSub<T>(0, x);  // the minimum divided by -1 wraps
        return static_cast<T>(x / y);
      });
      if (divideByZero) fail(node, "integer division by zero");
      return;
    }
    if (op == "Pow")
      return applyBinary<T, T>(a, b, out, [](T x, T y) {
        // Computed in double and then saturated: a result not strictly inside the type's range
        // goes to the nearer limit. NaN fails the first comparison, so it becomes the minimum.
        const double r = std::pow(static_cast<double>(x), static_cast<double>(y));
        if (!(r > static_cast<double>(std::numeric_limits<T>::min()))) return std::numeric_limits<T>::min();
        if (!(r < static_cast<double>(std::numeric_limits<T>::max()))) return std::numeric_limits<T>::max();
        return static_cast<T>(r);
      });
  }
  // Reached when no branch matched the operator for this element type.
  fail(node, "unknown arithmetic operator");
}

template <typename T>
void comparison(const Node& node, const std::string& op, const Tensor& a, const Tensor& b, Tensor& out) {
  using B = std::uint8_t;
  if (op == "Equal") return applyBinary<T, B>(a, b, out, [](T x, T y) -> B { return x == y; });
  if (op == "Less") return applyBinary<T, B>(a, b, out, [](T x, T y) -> B { return x < y; });
  if (op == "Greater") return applyBinary<T, B>(a, b, out, [](T x, T y) -> B { return x > y; });
  if (op == "LessOrEqual") return applyBinary<T, B>(a, b, out, [](T x, T y) -> B { return x <= y; });
  if (op == "GreaterOrEqual") return applyBinary<T, B>(a, b, out, [](T x, T y) -> B { return x >= y; });
  // Logical operators exist only for byte operands; binaryOp has already limited them to bool.
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    if (op == "And") return applyBinary<T, B>(a, b, out, [](T x, T y) -> B { return x && y; });
    if (op == "Or") return applyBinary<T, B>(a, b, out, [](T x, T y) -> B { return x || y; });
    if (op == "Xor") return applyBinary<T, B>(a, b, out, [](T x, T y) -> B { return (x != 0) != (y != 0); });
  }
  fail(node, "unknown comparison operator");
}

// Float add, subtract, multiply and divide when the operands are the same size, one is a
// scalar, or one is a row repeated over the other: vectorised, in chunks. False for
// other broadcasts.
bool vectorBinary(RunContext& context, dsp::BinaryOp op, const Tensor& a, const Tensor& b, Tensor& out) {
  const float* pa = a.as<float>();
  const float* pb = b.as<float>();
  float* po = out.as<float>();
  const std::int64_t n = out.count;
  auto size = [](std::int64_t v) { return static_cast<std::size_t>(v); };
  // Equal counts: one flat pass, split across the pool.
  if (a.count == n && b.count == n) {
    forEachChunk(context, n, kElementsPerChunk,
                 [&](std::int64_t i, std::int64_t e) { dsp::binary(op, pa + i, pb + i, po + i, size(e - i)); });
    return true;
  }
  if (a.count == n && b.count == 1) {
    forEachChunk(context, n, kElementsPerChunk, [&](std::int64_t i, std::int64_t e) {
      dsp::binaryScalar(op, pa + i, pb[0], false, po + i, size(e - i));
    });
    return true;
  }
  // Scalar on the left: b is passed as the vector and the flag is true, where the case above
  // passes false.
  if (b.count == n && a.count == 1) {
    forEachChunk(context, n, kElementsPerChunk, [&](std::int64_t i, std::int64_t e) {
      dsp::binaryScalar(op, pb + i, pa[0], true, po + i, size(e - i));
    });
    return true;
  }
  constexpr std::int64_t kShortestRow = 8;  // shorter rows are no faster than the general loop
  const bool aFull = a.count == n, bFull = b.count == n;
  // Row case: the full operand is walked row by row, and the other operand, a single row of m
  // elements, is reused from its start each time. Example: a [4, 16, 768] and b [768] give m = 768
  // and 64 rows.
  const std::int64_t m = aFull ? rowLength(b.shape, out.shape) : bFull ? rowLength(a.shape, out.shape) : 0;
  if (m < kShortestRow) return false;
  const std::int64_t rows = n / m;
  // Chunks count rows here, with a grain of about kElementsPerChunk elements' worth of rows and at
  // least one row.
  forEachChunk(context, rows, std::max<std::int64_t>(1, kElementsPerChunk / m), [&](std::int64_t r, std::int64_t e) {
    for (; r < e; ++r) {
      if (aFull) dsp::binary(op, pa + r * m, pb, po + r * m, size(m));
      else dsp::binary(op, pa, pb + r * m, po + r * m, size(m));
    }
  });
  return true;
}

// Maps only the four operators that have a vector routine. False sends the caller to the scalar
// loops.
bool vectorOperator(const std::string& op, dsp::BinaryOp& result) {
  if (op == "Add") result = dsp::BinaryOp::add;
  else if (op == "Sub") result = dsp::BinaryOp::subtract;
  else if (op == "Mul") result = dsp::BinaryOp::multiply;
  else if (op == "Div") result = dsp::BinaryOp::divide;
  else return false;
  return true;
}

}  // namespace

namespace {

bool isComparison(const std::string& op) {
  return op == "Equal" || op == "Less" || op == "Greater" || op == "LessOrEqual" || op == "GreaterOrEqual" ||
         op == "And" || op == "Or" || op == "Xor";
}

// Checks and converts the operand types, broadcasts the shapes, then tries the vectorised float
// path. Otherwise it dispatches on the element type to arithmetic or comparison. Float16 operands
// are computed in float32. Arithmetic results are rounded back to float16, while comparisons stay
// bool.
Tensor binaryOp(const Node& node, const std::string& op, Tensor a, Tensor b, RunContext& context) {
  const bool compare = isComparison(op);
  const bool logical = op == "And" || op == "Or" || op == "Xor";
  // Pow alone converts its exponent to the base's type; every other operator needs matching types.
  if (op == "Pow" && a.type != b.type) b = converted(b, a.type);  // Pow's exponent may differ
  if (a.type != b.type)
    fail(node, std::string("element types ") + nameOf(a.type) + " and " + nameOf(b.type) + " differ");
  // Logical operators need bool. Comparisons accept any type and produce bool.
  if (logical && a.type != ElementType::boolean) fail(node, "logical operators take bool");
  const ElementType resultType = a.type;
  if (a.type == ElementType::f16) {
    a = converted(a, ElementType::f32);
    b = converted(b, ElementType::f32);
  }
  auto shape = broadcastShapes(node, a.shape, b.shape);
  Tensor result = Tensor::allocate(compare ? ElementType::boolean : a.type, shape);
  dsp::BinaryOp vectorOp{};
  // Only Add, Sub, Mul and Div on float32 (including float16 converted above) reach the vector
  // path, which returns false for broadcasts it does not cover.
  if (a.type == ElementType::f32 && vectorOperator(op, vectorOp) && vectorBinary(context, vectorOp, a, b, result))
    return resultType == ElementType::f16 ? converted(result, ElementType::f16) : result;
  switch (a.type) {
    case ElementType::f32:
      compare ? comparison<float>(node, op, a, b, result) : arithmetic<float>(node, op, a, b, result);
      break;
    case ElementType::f64:
      compare ? comparison<double>(node, op, a, b, result) : arithmetic<double>(node, op, a, b, result);
      break;
    case ElementType::i32:
      compare ? comparison<std::int32_t>(node, op, a, b, result) : arithmetic<std::int32_t>(node, op, a, b, result);
      break;
    case ElementType::i64:
      compare ? comparison<std::int64_t>(node, op, a, b, result) : arithmetic<std::int64_t>(node, op, a, b, result);
      break;
    case ElementType::i8:
      compare ? comparison<std::int8_t>(node, op, a, b, result) : arithmetic<std::int8_t>(node, op, a, b, result);
      break;
    case ElementType::u8:
      compare ? comparison<std::uint8_t>(node, op, a, b, result) : arithmetic<std::uint8_t>(node, op, a, b, result);
      break;
    case ElementType::boolean:
      // Bool operands allow only comparisons and logical operators.
      if (!compare) fail(node, "bool operands");
      comparison<std::uint8_t>(node, op, a, b, result);
      break;
    default: fail(node, std::string("element type ") + nameOf(a.type) + " is not supported");
  }
  // Comparison results are bool already and must not be converted.
  if (!compare && resultType == ElementType::f16) result = converted(result, ElementType::f16);
  return result;
}

}  // namespace

Tensor elementwiseBinary(const Node& node, const std::string& op, const Tensor& a, const Tensor& b,
                         RunContext& context) {
  return binaryOp(node, op, a, b, context);
}

void kernelBinary(const Node& node, Inputs in, Outputs& out, RunContext& context) {
  out[0] = binaryOp(node, node.op, input(node, in, 0), input(node, in, 1), context);
}

// Min, Max, Sum, Mean over any number of inputs, with broadcasting.
void kernelVariadic(const Node& node, Inputs in, Outputs& out, RunContext& context) {
  // Sum and Mean fold the inputs with Add, left to right, broadcasting at each step. Min and Max
  // fold with themselves.
  const std::string op = node.op == "Sum" || node.op == "Mean" ? "Add" : node.op;
  Tensor result = input(node, in, 0);
  for (std::size_t i = 1; i < in.size(); ++i) result = binaryOp(node, op, result, input(node, in, i), context);
  if (node.op == "Mean") {
    // Mean divides by the input count, held in a scalar of the result's type, so integer Mean uses
    // integer division. Example: int32 inputs 3 and 4 sum to 7, and 7 / 2 gives 3.
    Tensor n = Tensor::allocate(result.type, {});
    storeFromDouble(n.data, n.type, 0, static_cast<double>(in.size()));
    result = binaryOp(node, "Div", result, n, context);
  }
  if (in.size() == 1) {  // a copy, so the output never aliases the input
    Tensor copy = Tensor::allocate(result.type, result.shape);
    std::memcpy(copy.data, result.data, result.bytes());
    result = copy;
  }
  out[0] = std::move(result);
}

void kernelClip(const Node& node, Inputs in, Outputs& out, RunContext&) {
  Tensor x = input(node, in, 0);
  double lo = -INFINITY, hi = INFINITY;
  // Before operator set 11 the bounds are attributes that default to the float32 extremes. From
  // set 11 on they are optional inputs, and an absent one leaves that side unbounded.
  if (node.opset < 11) {
    lo = node.attrFloat("min", -3.4028234663852886e38f);
    hi = node.attrFloat("max", 3.4028234663852886e38f);
  } else {
    if (hasInput(in, 1)) lo = loadAsDouble(in[1]->data, in[1]->type, 0);
    if (hasInput(in, 2)) hi = loadAsDouble(in[2]->data, in[2]->type, 0);
    // Each bound tensor present must hold exactly one element.
    if ((hasInput(in, 1) && in[1]->count != 1) || (hasInput(in, 2) && in[2]->count != 1))
      fail(node, "min and max must be scalars");
  }
  Tensor y = Tensor::allocate(x.type, x.shape);
  for (std::int64_t i = 0; i < x.count; ++i) {
    const double v = loadAsDouble(x.data, x.type, i);
    // NaN passes through unchanged. Other values are clamped in double and written back with
    // storeFromDouble's conversion for the tensor's type.
    storeFromDouble(y.data, y.type, i, std::isnan(v) ? v : std::min(std::max(v, lo), hi));
  }
  out[0] = std::move(y);
}

namespace {

template <typename T>
bool unaryFloat(const std::string& op, const T* x, T* y, std::int64_t n) {
  auto apply = [&](auto f) {
    for (std::int64_t i = 0; i < n; ++i) y[i] = static_cast<T>(f(x[i]));
    return true;
  };
  if (op == "Relu") return apply([](T v) { return v > T(0) ? v : T(0); });
  if (op == "Sigmoid")
    // Written so neither branch overflows: exp of a non-positive number only.
    return apply([](T v) {
      if (v >= T(0)) return T(1) / (T(1) + std::exp(-v));
      const T e = std::exp(v);
      return e / (T(1) + e);
    });
  if (op == "Tanh") return apply([](T v) { return std::tanh(v); });
  if (op == "Exp") return apply([](T v) { return std::exp(v); });
  if (op == "Log") return apply([](T v) { return std::log(v); });
  if (op == "Sqrt") return apply([](T v) { return std::sqrt(v); });
  if (op == "Abs") return apply([](T v) { return std::fabs(v); });
  if (op == "Neg") return apply([](T v) { return -v; });
  if (op == "Floor") return apply([](T v) { return std::floor(v); });
  if (op == "Ceil") return apply([](T v) { return std::ceil(v); });
  if (op == "Round") return apply([](T v) { return std::nearbyint(v); });  // ties to even
  if (op == "Sin") return apply([](T v) { return std::sin(v); });
  if (op == "Cos") return apply([](T v) { return std::cos(v); });
  if (op == "Erf") return apply([](T v) { return std::erf(v); });
  if (op == "Reciprocal") return apply([](T v) { return T(1) / v; });
  if (op == "Sign") return apply([](T v) { return v > T(0) ? T(1) : v < T(0) ? T(-1) : v; });  // NaN stays NaN
  if (op == "Tan") return apply([](T v) { return std::tan(v); });
  if (op == "Asin") return apply([](T v) { return std::asin(v); });
  if (op == "Acos") return apply([](T v) { return std::acos(v); });
  if (op == "Atan") return apply([](T v) { return std::atan(v); });
  if (op == "Sinh") return apply([](T v) { return std::sinh(v); });
  if (op == "Cosh") return apply([](T v) { return std::cosh(v); });
  if (op == "Asinh") return apply([](T v) { return std::asinh(v); });
  if (op == "Acosh") return apply([](T v) { return std::acosh(v); });
  if (op == "Atanh") return apply([](T v) { return std::atanh(v); });
  return false;
}

template <typename T>
bool unaryInt(const std::string& op, const T* x, T* y, std::int64_t n) {
  // The integer versions cover only Relu, Neg, Sign and Abs; any other operator returns false.
  if (op == "Relu") {
    for (std::int64_t i = 0; i < n; ++i) y[i] = x[i] > 0 ? x[i] : 0;
    return true;
  }
  if (op == "Neg") {
    // Negation wraps, so the minimum maps to itself and an unsigned x gives 2^N - x. Example for
    // int8: -(-128) stays -128.
    for (std::int64_t i = 0; i < n; ++i) y[i] = wrapSub<T>(0, x[i]);
    return true;
  }
  if (op == "Sign") {
    for (std::int64_t i = 0; i < n; ++i) y[i] = static_cast<T>(x[i] > 0 ? 1 : x[i] == 0 ? 0 : -1);
    return true;
  }
  if (op == "Abs") {
    for (std::int64_t i = 0; i < n; ++i) {
      // Abs of the minimum wraps to the minimum as well, e.g. int8 -128 stays -128.
      if constexpr (std::is_signed_v<T>) y[i] = x[i] < 0 ? wrapSub<T>(0, x[i]) : x[i];
      else y[i] = x[i];
    }
    return true;
  }
  return false;
}

using VectorFunction = void (*)(const float*, float*, std::size_t);

// Lists the float32 operators that have a vector routine. Every other operator returns nullptr and
// takes the scalar path in unaryFloat.
VectorFunction vectorFunction(const std::string& op) {
  if (op == "Relu") return dsp::relu;
  if (op == "Sigmoid") return dsp::sigmoid;
  if (op == "Tanh") return dsp::tanh;
  if (op == "Exp") return dsp::exp;
  if (op == "Erf") return dsp::erf;
  return nullptr;
}

// Runs f over matching chunks of x and y through forEachChunk.
void applyVector(RunContext& context, VectorFunction f, const float* x, float* y, std::int64_t n) {
  forEachChunk(context, n, kElementsPerChunk,
               [&](std::int64_t i, std::int64_t e) { f(x + i, y + i, static_cast<std::size_t>(e - i)); });
}

}  // namespace

// Computes x times sigmoid(x) in one pass. Float32 uses the vector routine, float64 uses a scalar
// loop, and other types fail the node.
void kernelSwish(const Node& node, Inputs in, Outputs& out, RunContext& context) {
  const Tensor& x = input(node, in, 0);
  Tensor y = Tensor::allocate(x.type, x.shape);
  if (x.type == ElementType::f32) {
    applyVector(context, dsp::swish, x.as<float>(), y.as<float>(), x.count);
  } else if (x.type == ElementType::f64) {
    const double* px = x.as<double>();
    double* py = y.as<double>();
    for (std::int64_t i = 0; i < x.count; ++i) {
      // e = exp(-|v|) never exceeds 1, so the sigmoid is 1/(1+e) for v ≥ 0 and e/(1+e) for v < 0,
      // with no overflow.
      const double v = px[i], e = std::exp(-std::fabs(v));
      py[i] = v * (v >= 0 ? 1 / (1 + e) : e / (1 + e));
    }
  } else {
    fail(node, std::string("element type ") + nameOf(x.type) + " is not supported");
  }
  out[0] = std::move(y);
}

// Runs the fused Split-Sigmoid-Mul. The gate attribute, 1 by default, picks which of the two split
// parts goes through Sigmoid, and the other part multiplies it. Equal halves of float32 data take
// an in-place fast path. Everything else reruns the Split kernel and multiplies with broadcasting.
void kernelGlu(const Node& node, Inputs in, Outputs& out, RunContext& context) {
  const Tensor& x = input(node, in, 0);
  const std::int64_t gate = node.attrInt("gate", 1);
  if (x.rank() == 0) fail(node, "cannot split a scalar");
  const auto axis = static_cast<std::size_t>(normalizeAxis(node, node.attrInt("axis", 0), x.rank()));
  const std::int64_t dim = x.shape[axis];
  // The fast path needs equal halves along the axis: an even dimension, no num_outputs attribute,
  // and any split attribute or split input naming exactly two parts of dim / 2.
  bool halves = dim % 2 == 0 && !node.attr("num_outputs");
  if (const auto* parts = node.attrInts("split"); halves && parts)  // older operator sets
    halves = parts->size() == 2 && (*parts)[0] == dim / 2 && (*parts)[1] == dim / 2;
  if (halves && hasInput(in, 1)) {
    const Tensor& split = *in[1];
    halves = split.type == ElementType::i64 && split.count == 2 && split.as<std::int64_t>()[0] == dim / 2 &&
             split.as<std::int64_t>()[1] == dim / 2;
  }
  if (x.type == ElementType::f32 && halves) {
    // Both parts read in place: each row of the result from the two halves of a row of x.
    std::vector<std::int64_t> shape = x.shape;
    shape[axis] = dim / 2;
    Tensor y = Tensor::allocate(ElementType::f32, shape);
    // x is viewed as rows of 2 * half elements, where half is dim / 2 times the product of the
    // dimensions after the axis. The first half of each row is part 0 and the second half is part
    // 1. Example: x [2, 8, 3] on axis 1 gives half 12, y [2, 4, 3] and 2 rows.
    const std::int64_t half = dim / 2 * product(x.shape, axis + 1, x.shape.size());
    const std::int64_t rows = half == 0 ? 0 : y.count / half;
    const float* px = x.as<float>();
    float* py = y.as<float>();
    forEachChunk(context, rows, std::max<std::int64_t>(1, kElementsPerChunk / std::max<std::int64_t>(half, 1)),
                 [&](std::int64_t r, std::int64_t e) {
                   for (; r < e; ++r) {
                     // With gate 1, the gate part is the second half of row r, starting at (2r +
                     // 1) * half, and the value part is the first half.
                     const float* g = px + (2 * r + gate) * half;
                     const float* v = px + (2 * r + 1 - gate) * half;
                     float* o = py + r * half;
                     // The sigmoid is written into the output first, then multiplied in place by
                     // the value part.
                     dsp::sigmoid(g, o, static_cast<std::size_t>(half));
                     dsp::binary(dsp::BinaryOp::multiply, v, o, o, static_cast<std::size_t>(half));
                   }
                 });
    out[0] = std::move(y);
    return;
  }
  // Anything else as written: split, Sigmoid of the gate, multiply (with broadcasting).
  Outputs parts(2);
  // The fused node kept the Split's inputs and attributes, so kernelSplit can produce the two
  // parts from it.
  kernelSplit(node, in, parts, context);
  Tensor& g = parts[static_cast<std::size_t>(gate)];
  Tensor s = Tensor::allocate(g.type, g.shape);
  if (g.type == ElementType::f32) {
    applyVector(context, dsp::sigmoid, g.as<float>(), s.as<float>(), g.count);
  } else if (g.type == ElementType::f64) {
    for (std::int64_t i = 0; i < g.count; ++i) s.as<double>()[i] = 1 / (1 + std::exp(-g.as<double>()[i]));
  } else {
    fail(node, std::string("element type ") + nameOf(g.type) + " is not supported");
  }
  // The value part is multiplied by the gate's sigmoid through the general binary path, which
  // broadcasts.
  out[0] = elementwiseBinary(node, "Mul", parts[static_cast<std::size_t>(1 - gate)], s, context);
}

// Not accepts only bool. Other operators convert float16 to float32, try the vector routine, then
// the typed scalar loops, and convert the result back to float16.
void kernelUnary(const Node& node, Inputs in, Outputs& out, RunContext& context) {
  Tensor x = input(node, in, 0);
  if (node.op == "Not") {
    if (x.type != ElementType::boolean) fail(node, "Not takes bool");
    Tensor y = Tensor::allocate(ElementType::boolean, x.shape);
    // Any nonzero byte counts as true, and the output holds 0 or 1.
    for (std::int64_t i = 0; i < x.count; ++i) y.as<std::uint8_t>()[i] = x.as<std::uint8_t>()[i] ? 0 : 1;
    out[0] = std::move(y);
    return;
  }
  const ElementType resultType = x.type;
  if (x.type == ElementType::f16) x = converted(x, ElementType::f32);
  Tensor y = Tensor::allocate(x.type, x.shape);
  if (const VectorFunction f = vectorFunction(node.op); f && x.type == ElementType::f32) {
    applyVector(context, f, x.as<float>(), y.as<float>(), x.count);
    out[0] = resultType == ElementType::f16 ? converted(y, ElementType::f16) : std::move(y);
    return;
  }
  bool done = false;
  switch (x.type) {
    case ElementType::f32: done = unaryFloat<float>(node.op, x.as<float>(), y.as<float>(), x.count); break;
    case ElementType::f64: done = unaryFloat<double>(node.op, x.as<double>(), y.as<double>(), x.count); break;
    case ElementType::i32:
      done = unaryInt<std::int32_t>(node.op, x.as<std::int32_t>(), y.as<std::int32_t>(), x.count);
      break;
    case ElementType::i64:
      done = unaryInt<std::int64_t>(node.op, x.as<std::int64_t>(), y.as<std::int64_t>(), x.count);
      break;
    case ElementType::i8:
      done = unaryInt<std::int8_t>(node.op, x.as<std::int8_t>(), y.as<std::int8_t>(), x.count);
      break;
    case ElementType::u8:
      done = unaryInt<std::uint8_t>(node.op, x.as<std::uint8_t>(), y.as<std::uint8_t>(), x.count);
      break;
    default: break;
  }
  // Fails both for an unsupported element type and for an operator that the type's loop does not
  // handle.
  if (!done) fail(node, std::string("element type ") + nameOf(x.type) + " is not supported");
  out[0] = resultType == ElementType::f16 ? converted(y, ElementType::f16) : std::move(y);
}

}  // namespace platform::ml::internal
