/*
 * Table-driven check that both parsers accept the same well-formed keys, with the 64-bit parser
 * reaching past int's range where the narrow one gives none.
 */
#include "speech/asr/VocabularyTokenId.h"

#include <gtest/gtest.h>

#include <limits>

namespace VoxLattice {
namespace {

TEST(VocabularyTokenId, decimalKeysInRange) {
  struct Case {
    const char* key;
    std::optional<std::int64_t> wide;
    std::optional<int> narrow;
  };
  // Rows cover leading zeros, both signs and the exact edges of int and int64 with one past each.
  // Malformed keys are empty, a bare sign, a decimal point, a letter and a leading space.
  const Case cases[] = {
      {"0012", 12, 12},
      {"+7", 7, 7},
      {"-3", -3, -3},
      {"2147483647", 2147483647, 2147483647},
      {"-2147483648", -2147483648LL, -2147483647 - 1},
      {"2147483648", 2147483648LL, std::nullopt},
      {"9223372036854775807", 9223372036854775807LL, std::nullopt},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), std::nullopt},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"x1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the failing key in the output of any assertion below.
    SCOPED_TRACE(c.key);
    EXPECT_EQ(parseTokenId64(c.key), c.wide);
    EXPECT_EQ(parseTokenId(c.key), c.narrow);
  }
}

}  // namespace
}  // namespace VoxLattice
