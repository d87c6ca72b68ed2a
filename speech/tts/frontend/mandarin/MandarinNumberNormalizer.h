#pragma once
// Rewrites the digits in Mandarin text as the hanzi read aloud: dates, clock times,
// currency amounts, percentages, fractions, decimals and plain integers.
//
//   MandarinNumberNormalizer::normalize("2024年3月5号");  // "二零二四年三月五日"
//   MandarinNumberNormalizer::normalize("¥12.50");        // "十二点五元"
//   MandarinNumberNormalizer::cardinal(100010);           // "十万零一十"
//
// Fourteen ICU regular expressions run in a fixed order, each over the previous one's
// output (\d is the Unicode decimal-digit class). They are compiled once, on first use;
// every operation is stateless and safe on any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace VoxLattice {

class MandarinNumberNormalizer {
 public:
  static std::string normalize(std::string_view text);

  // The Chinese reading of the number: 零 for 0, 负 before negative numbers, four-digit
  // groups with 万, 亿, 兆, and digit by digit from 10^16 on.
  static std::string cardinal(std::int64_t value);

  // Integer part as a cardinal (digit by digit when it is not a 64-bit integer), then 点
  // and the fraction digit by digit, without trailing zeros; "3.0" reads 三.
  static std::string decimal(std::string_view text);

  // Each character with a numeric value 0-9 as its digit hanzi, "-" as 负, "." as 点;
  // every other character is dropped.
  static std::string digitString(std::string_view text);
};

}  // namespace VoxLattice
