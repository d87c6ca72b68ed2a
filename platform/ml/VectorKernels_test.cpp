// The element-wise kernels' fast paths (same shapes, a scalar, a row repeated over the
// last dimensions, large tensors split across threads) give what numpy broadcasting
// gives, the fast casts convert as the rest of the runtime does, and transposes in tiles
// (split across threads when large) move every element where the permutation says.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/ml/internal/Graph.h"
#include "platform/ml/internal/WorkerPool.h"
#include "testing/ModelFolderBuilder.h"

namespace platform::ml::internal {
namespace {

using Shape = std::vector<std::int64_t>;

std::string dims(const Shape& shape) {
  std::string s;
  for (auto d : shape) s += (s.empty() ? "" : ",") + std::to_string(d);
  return s;
}

std::vector<Tensor> run(const std::string& body, const std::vector<Tensor>& inputs, WorkerPool& pool) {
  const std::string bytes = voxl::testing::onnxModelBytes("<ir_version: 8, opset_import: [\"\" : 17]>\n" + body);
  const auto loaded = loadGraph(std::as_bytes(std::span(bytes.data(), bytes.size())), "kernels");
  return runGraph(*loaded.graph, inputs, nullptr, &pool);
}

Tensor randomFloats(const Shape& shape, std::mt19937& random) {
  std::normal_distribution<float> d(0.0f, 2.0f);
  Tensor t = Tensor::allocate(ElementType::f32, shape);
  for (std::int64_t i = 0; i < t.count; ++i) t.as<float>()[i] = d(random);
  return t;
}

// The element of an input of shape `in` that output element `o` (of shape `out`) reads
// under numpy broadcasting.
std::int64_t sourceOf(std::int64_t o, const Shape& out, const Shape& in) {
  std::int64_t offset = 0, stride = 1;
  for (std::size_t k = 0; k < out.size(); ++k) {
    const std::int64_t extent = out[out.size() - 1 - k], index = o % extent;
    o /= extent;
    if (k < in.size()) {
      const std::int64_t d = in[in.size() - 1 - k];
      if (d != 1) offset += index * stride;
      stride *= d;
    }
  }
  return offset;
}

TEST(VectorKernels, binaryOperatorsBroadcastLikeNumpy) {
  struct Case {
    Shape a, b, out;
  };
  const Case cases[] = {
      {{3, 40}, {3, 40}, {3, 40}},           // same shape
      {{3, 40}, {1}, {3, 40}},               // a scalar on the right
      {{1}, {3, 40}, {3, 40}},               // and on the left
      {{3, 40}, {40}, {3, 40}},              // a row on the right
      {{40}, {3, 40}, {3, 40}},              // and on the left
      {{2, 3, 16}, {3, 16}, {2, 3, 16}},     // a row over the last two dimensions
      {{2, 3, 16}, {1, 1, 16}, {2, 3, 16}},  // with leading ones
      {{2, 3, 16}, {2, 1, 16}, {2, 3, 16}},  // not a row: the general path
      {{2, 1, 16}, {1, 3, 1}, {2, 3, 16}},   // both broadcast
      {{600, 512}, {600, 512}, {600, 512}},  // large enough to be split across threads
      {{600, 512}, {512}, {600, 512}},
      {{1}, {600, 512}, {600, 512}},
  };
  const struct {
    const char* op;
    double (*f)(double, double);
  } ops[] = {{"Add", [](double x, double y) { return x + y; }},
             {"Sub", [](double x, double y) { return x - y; }},
             {"Mul", [](double x, double y) { return x * y; }},
             {"Div", [](double x, double y) { return x / y; }}};
  WorkerPool pool(3);
  std::mt19937 random(9);
  for (const auto& c : cases) {
    for (const auto& op : ops) {
      SCOPED_TRACE(std::string(op.op) + " [" + dims(c.a) + "] [" + dims(c.b) + "]");
      const std::string graph = "g (float[" + dims(c.a) + "] a, float[" + dims(c.b) + "] b) => (float[" + dims(c.out) +
                                "] y) { y = " + op.op + "(a, b) }";
      const Tensor a = randomFloats(c.a, random), b = randomFloats(c.b, random);
      const auto y = run(graph, {a, b}, pool);
      ASSERT_EQ(y[0].shape, c.out);
      int failures = 0;
      for (std::int64_t o = 0; o < y[0].count && failures < 3; ++o) {
        const float want =
            static_cast<float>(op.f(a.as<float>()[sourceOf(o, c.out, c.a)], b.as<float>()[sourceOf(o, c.out, c.b)]));
        if (y[0].as<float>()[o] != want) ++failures;
        EXPECT_EQ(y[0].as<float>()[o], want) << o;
      }
    }
  }
}

TEST(VectorKernels, whereSelectsLikeNumpy) {
  struct Case {
    Shape c, x, y, out;
  };
  const Case cases[] = {
      {{2, 3, 8}, {2, 3, 8}, {2, 3, 8}, {2, 3, 8}},       // all whole
      {{1, 1, 4, 4}, {2, 3, 4, 4}, {1}, {2, 3, 4, 4}},    // a mask row over a scalar fill
      {{2, 3, 4, 4}, {1}, {4, 4}, {2, 3, 4, 4}},          // a scalar and a row
      {{2, 1, 1}, {2, 3, 5}, {2, 3, 5}, {2, 3, 5}},       // the general path
      {{1, 600, 512}, {1, 600, 512}, {1}, {1, 600, 512}}  // split across threads
  };
  WorkerPool pool(3);
  std::mt19937 random(4);
  std::bernoulli_distribution coin(0.5);
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + dims(c.c) + "] [" + dims(c.x) + "] [" + dims(c.y) + "]");
    Tensor cond = Tensor::allocate(ElementType::boolean, c.c);
    for (std::int64_t i = 0; i < cond.count; ++i) cond.as<std::uint8_t>()[i] = coin(random);
    const Tensor x = randomFloats(c.x, random), y = randomFloats(c.y, random);
    const auto out = run("g (bool[" + dims(c.c) + "] c, float[" + dims(c.x) + "] x, float[" + dims(c.y) +
                             "] y) => (float[" + dims(c.out) + "] z) { z = Where(c, x, y) }",
                         {cond, x, y}, pool);
    ASSERT_EQ(out[0].shape, c.out);
    for (std::int64_t o = 0; o < out[0].count; ++o) {
      const bool pick = cond.as<std::uint8_t>()[sourceOf(o, c.out, c.c)] != 0;
      const float want = pick ? x.as<float>()[sourceOf(o, c.out, c.x)] : y.as<float>()[sourceOf(o, c.out, c.y)];
      ASSERT_EQ(out[0].as<float>()[o], want) << o;
    }
  }
}

TEST(VectorKernels, transposesMoveEveryElementWhereThePermutationSays) {
  struct Case {
    Shape shape, perm;
    const char* type;
  };
  const Case cases[] = {
      {{600, 512}, {1, 0}, "float"},            // large: split across threads
      {{1, 1024, 188}, {0, 2, 1}, "float"},     // around a depthwise convolution
      {{2, 3, 40, 17}, {0, 3, 1, 2}, "float"},  // outer dimensions, partial tiles
      {{5, 7, 9}, {2, 0, 1}, "int64"},          // 8-byte elements
      {{4, 1, 6, 5}, {3, 1, 0, 2}, "bool"},     // 1-byte elements, a dimension of 1
      {{3, 4, 5}, {0, 2, 1}, "float16"},        // 2-byte elements
      {{6, 5, 4}, {1, 0, 2}, "float"},          // rows stay whole: plain copies
      {{2, 3, 4, 5}, {2, 3, 0, 1}, "float"},    // merged dimensions
  };
  WorkerPool pool(3);
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + dims(c.shape) + "] perm [" + dims(c.perm) + "] " + c.type);
    Shape out;
    for (auto p : c.perm) out.push_back(c.shape[static_cast<std::size_t>(p)]);
    const std::string type = c.type;
    const ElementType element = type == "float"   ? ElementType::f32
                                : type == "int64" ? ElementType::i64
                                : type == "bool"  ? ElementType::boolean
                                                  : ElementType::f16;
    Tensor x = Tensor::allocate(element, c.shape);
    // Every element its own index (as its type holds it).
    for (std::int64_t i = 0; i < x.count; ++i) {
      if (element == ElementType::f32) x.as<float>()[i] = static_cast<float>(i);
      else if (element == ElementType::i64) x.as<std::int64_t>()[i] = i;
      else if (element == ElementType::boolean) x.as<std::uint8_t>()[i] = static_cast<std::uint8_t>(i % 2);
      else x.as<std::uint16_t>()[i] = static_cast<std::uint16_t>(i);
    }
    const auto y = run("g (" + type + "[" + dims(c.shape) + "] x) => (" + type + "[" + dims(out) +
                           "] y) { y = Transpose <perm = [" + dims(c.perm) + "]> (x) }",
                       {x}, pool);
    ASSERT_EQ(y[0].shape, out);
    const std::size_t rank = c.shape.size();
    Shape strides(rank, 1);
    for (std::size_t k = rank - 1; k > 0; --k) strides[k - 1] = strides[k] * c.shape[k];
    int failures = 0;
    for (std::int64_t o = 0; o < y[0].count && failures < 3; ++o) {
      std::int64_t rest = o, source = 0;
      for (std::size_t k = rank; k-- > 0;) {
        source += rest % out[k] * strides[static_cast<std::size_t>(c.perm[k])];
        rest /= out[k];
      }
      const std::size_t z = sizeOf(element);
      const bool same = std::memcmp(static_cast<const char*>(y[0].data) + o * static_cast<std::int64_t>(z),
                                    static_cast<const char*>(x.data) + source * static_cast<std::int64_t>(z), z) == 0;
      if (!same) ++failures;
      EXPECT_TRUE(same) << "element " << o << " should be source element " << source;
    }
  }
}

TEST(VectorKernels, fastCastsConvertAsTheRuntimeDoes) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> values{2.7f, -2.7f, 0.0f, nan, inf, -inf, 3e9f, -3e9f, 1e19f, -1e19f, 65519.0f, 1e-8f};
  Tensor x = Tensor::allocate(ElementType::f32, {static_cast<std::int64_t>(values.size())});
  for (std::size_t i = 0; i < values.size(); ++i) x.as<float>()[i] = values[i];
  WorkerPool pool(3);
  const std::string n = std::to_string(values.size());
  struct Case {
    const char* to;
    int code;
    std::vector<double> want;  // read back as double
  };
  const double i32max = 2147483647.0, i32min = -2147483648.0, i64max = 9223372036854775807.0,
               i64min = -9223372036854775808.0;
  const Case cases[] = {
      // Truncated toward zero, saturating, NaN to 0.
      {"int32", 6, {2, -2, 0, 0, i32max, i32min, i32max, i32min, i32max, i32min, 65519, 0}},
      {"int64", 7, {2, -2, 0, 0, i64max, i64min, 3e9, -3e9, i64max, i64min, 65519, 0}},
      {"bool", 9, {1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      // Rounded to nearest even; from 65520 on to infinity, below 2^-25 to zero.
      {"float16", 10, {2.69921875, -2.69921875, 0, nan, inf, -inf, inf, -inf, inf, -inf, 65504, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    const auto y = run(
        "g (float[" + n + "] x) => (" + c.to + "[" + n + "] y) { y = Cast <to = " + std::to_string(c.code) + "> (x) }",
        {x}, pool);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const double got = loadAsDouble(y[0].data, y[0].type, static_cast<std::int64_t>(i));
      if (std::isnan(c.want[i])) {
        EXPECT_TRUE(std::isnan(got)) << i;
      } else {
        EXPECT_EQ(got, c.want[i]) << i;
      }
    }
  }
  // Back to float: integers, bools and halves widen exactly.
  Tensor ints = Tensor::allocate(ElementType::i64, {3});
  ints.as<std::int64_t>()[0] = -5, ints.as<std::int64_t>()[1] = 16777217, ints.as<std::int64_t>()[2] = 1;
  const auto wide = run("g (int64[3] x) => (float[3] y) { y = Cast <to = 1> (x) }", {ints}, pool);
  EXPECT_EQ(wide[0].as<float>()[0], -5.0f);
  EXPECT_EQ(wide[0].as<float>()[1], 16777216.0f);
  EXPECT_EQ(wide[0].as<float>()[2], 1.0f);
}

}  // namespace
}  // namespace platform::ml::internal
