#include "speech/foundation/NumberText.h"

#include <gtest/gtest.h>

#include <limits>

namespace VoxLattice {
namespace {

TEST(NumberText, shortestFormsReadBackAndKeepAFractionPart) {
  struct Case {
    double value;
    const char* text;
  };
  constexpr Case kCases[] = {
      {44100.0, "44100.0"}, {2.5, "2.5"}, {0.36281179138321995, "0.36281179138321995"},     {1e-05, "1e-05"},
      {-3.0, "-3.0"},       {0.0, "0.0"}, {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shortestNumberText(c.value), c.text);
  }
  EXPECT_EQ(shortestNumberText(0.1f), "0.1");
  EXPECT_EQ(shortestNumberText(4.0f), "4.0");
  EXPECT_EQ(shortestNumberText(-std::numeric_limits<float>::infinity()), "-inf");
  EXPECT_EQ(shortestNumberText(-std::numeric_limits<float>::quiet_NaN()), "nan");
  EXPECT_EQ(fixedNumberText(2.345, 1), "2.3");
  EXPECT_EQ(fixedNumberText(0.5, 3), "0.500");
}

}  // namespace
}  // namespace VoxLattice
