// Element types are decided at load: 8-bit integer arithmetic runs (wrapping like the
// hardware), and a graph that gives a kernel a type it does not take is refused when it
// loads, never at its first prediction.

#include <gtest/gtest.h>

#include "platform/ml/MLError.h"
#include "platform/ml/MLModel.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/TempDir.h"

namespace platform::ml {
namespace {

// IR version 8 with default-domain operator set 17, put in front of every graph text in this file.
constexpr const char* kHeader = "<ir_version: 8, opset_import: [\"\" : 17]>\n";

TEST(ElementTypes, eightBitArithmeticWrapsAndComparesAsIntegers) {
  struct Case {
    const char* name;
    const char* body;  // a, b: int32 inputs; y: int32 output
    std::vector<double> a, b, expected;
  };
  // Traced for the first cases: 127 + 1 wraps to -128, -128 + -1 wraps to 127, and 5 + -7 is -2.
  // In uint8, 0 - 1 gives 255. In the Mul case, 16 × 16 = 256 wraps to 0, so Div gives 0 / 16 = 0.
  const Case cases[] = {
      {"int8 Add wraps",
       "x = Cast<to = 3>(a)\n w = Cast<to = 3>(b)\n s = Add(x, w)\n y = Cast<to = 6>(s)",
       {127, -128, 5},
       {1, -1, -7},
       {-128, 127, -2}},
      {"uint8 Sub wraps",
       "x = Cast<to = 2>(a)\n w = Cast<to = 2>(b)\n s = Sub(x, w)\n y = Cast<to = 6>(s)",
       {0, 200, 7},
       {1, 100, 7},
       {255, 100, 0}},
      {"uint8 Mul and Div",
       "x = Cast<to = 2>(a)\n w = Cast<to = 2>(b)\n m = Mul(x, w)\n d = Div(m, w)\n y = Cast<to = 6>(d)",
       {16, 3, 200},
       {16, 5, 1},
       {0, 3, 200}},
      {"int8 Mod keeps the divisor's sign",
       "x = Cast<to = 3>(a)\n w = Cast<to = 3>(b)\n s = Mod(x, w)\n y = Cast<to = 6>(s)",
       {-7, 7, -128},
       {3, -3, -1},
       {2, -2, 0}},
      {"int8 Max and Less",
       "x = Cast<to = 3>(a)\n w = Cast<to = 3>(b)\n m = Max(x, w)\n l = Less(x, w)\n li = Cast<to = 3>(l)\n s = Add(m, "
       "li)\n y = Cast<to = 6>(s)",
       {-5, 100, 0},
       {-6, 101, 0},
       {-5, 102, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    voxl::testing::TempDir dir;
    // Each body is wrapped in a graph with int32[3] inputs a and b and output y; the Casts in the
    // body move values to the case's 8-bit type and back.
    const std::string text = std::string(kHeader) + "g (int32[3] a, int32[3] b) => (int32[3] y) {\n " + c.body + "\n}";
    auto model = MLModel::load(voxl::testing::writeModelFolder(dir.path(), "G", text));
    MLMultiArray a({3}, MLMultiArrayDataType::int32), b({3}, MLMultiArrayDataType::int32);
    for (std::int64_t i = 0; i < 3; ++i) {
      // setValue takes doubles, which hold these small integers exactly.
      a.setValue(i, c.a[static_cast<std::size_t>(i)]);
      b.setValue(i, c.b[static_cast<std::size_t>(i)]);
    }
    const auto y = model->prediction(MLDictionaryFeatureProvider({{"a", MLFeatureValue(a)}, {"b", MLFeatureValue(b)}}))
                       .multiArray("y");
    // In the Max and Less case, Less gives 1 only where a < b, so 100 and 101 give Max 101 plus 1
    // = 102. In the Mod case, -7 mod 3 is 2 and 7 mod -3 is -2, each taking the divisor's sign.
    for (std::int64_t i = 0; i < 3; ++i) EXPECT_EQ(y.value(i), c.expected[static_cast<std::size_t>(i)]) << i;
  }
}

TEST(ElementTypes, aTypeAKernelDoesNotTakeIsRefusedAtLoad) {
  struct Case {
    const char* name;
    const char* graph;
    const char* message;
  };
  // The Resize case leaves its second input empty (", ,") and passes scales third; its message
  // names the mode rather than a type.
  const Case cases[] = {
      {"Sqrt of int32", "g (int32[2] x) => (int32[2] y) { y = Sqrt(x) }", "takes element type int32"},
      {"MatMul of int8 after a Cast", "g (int32[2, 2] x) => (int8[2, 2] y) { c = Cast<to = 3>(x)\n y = MatMul(c, c) }",
       "takes element type int8"},
      {"Conv of double", "g (double[1, 1, 4] x, double[1, 1, 2] w) => (double[1, 1, 3] y) { y = Conv(x, w) }",
       "takes element type double"},
      {"Add of bool from a comparison", "g (float[2] x) => (bool[2] y) { b = Less(x, x)\n y = Add(b, b) }",
       "takes element type bool"},
      {"int16 input", "g (int16[2] x) => (int16[2] y) { y = Abs(x) }", "element type int16"},
      {"a cast to bfloat16", "g (float[2] x) => (float[2] y) { c = Cast<to = 16>(x)\n y = Cast<to = 1>(c) }",
       "bfloat16"},
      {"Resize area",
       "g (float[1, 1, 2, 2] x, float[4] s) => (float[1, 1, 4, 4] y) { y = Resize<mode = \"area\">(x, , s) }",
       "Resize mode 'area'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    voxl::testing::TempDir dir;
    // MLModel::load itself must throw, with kind unsupportedModel and a message containing the
    // case's text; reaching the line after it is a failure.
    try {
      MLModel::load(voxl::testing::writeModelFolder(dir.path(), "G", std::string(kHeader) + c.graph));
      ADD_FAILURE() << "loaded";
    } catch (const MLError& e) {
      EXPECT_EQ(e.kind(), MLError::Kind::unsupportedModel) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace platform::ml
