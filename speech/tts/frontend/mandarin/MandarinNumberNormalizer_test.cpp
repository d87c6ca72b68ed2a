/*
 * Checks MandarinNumberNormalizer's public operations against tables of inputs and expected hanzi
 * readings. normalize is tested on dates, clock times, currencies, percentages, fractions,
 * decimals and mixed sentences. cardinal is tested on where 零 goes and on the 64-bit limits, and
 * decimal and digitString are called directly. Each table case runs under SCOPED_TRACE, so a
 * failing expectation names its input.
 */
#include "speech/tts/frontend/mandarin/MandarinNumberNormalizer.h"

#include <gtest/gtest.h>

#include <limits>

namespace VoxLattice {
namespace {

TEST(MandarinNumberNormalizer, normalizeReadsDatesTimesMoneyAndNumbers) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // 10^16 still fits in 64 bits, so it is read digit by digit. The twenty-digit value is outside
  // the 64-bit range and stays as written. Full-width digits count as digits in the date pattern,
  // but "１２" alone is left unchanged.
  const Case cases[] = {
      {"2024年3月5号", "二零二四年三月五日"},
      {"2024年3月5日", "二零二四年三月五日"},
      {"2024-03-05", "二零二四年三月五日"},
      {"2024/3/5", "二零二四年三月五日"},
      {"2024年3月", "二零二四年三月"},
      {"2024年", "二零二四年"},
      {"12:05", "十二点五分"},
      {"8:30:15", "八点三十分十五秒"},
      {"¥12.50", "十二点五元"},
      {"￥3", "三元"},
      {"$3", "三美元"},
      {"€2.5", "二点五欧元"},
      {"£100", "一百英镑"},
      {"50%", "百分之五十"},
      {"12.5%", "百分之十二点五"},
      {"3/4", "四分之三"},
      {"3.0", "三"},
      {"0.05", "零点零五"},
      {"10.10", "十点一"},
      {"10", "十"},
      {"100010", "十万零一十"},
      {"1005", "一千零五"},
      {"1050", "一千零五十"},
      {"110", "一百一十"},
      {"100000001", "一亿零一"},
      {"100001000", "一亿零一千"},
      {"10000000000000000", "一零零零零零零零零零零零零零零零零"},
      {"12345678901234567890", "12345678901234567890"},
      {"共有3个人，花了¥12.50，占50%。", "共有三个人，花了十二点五元，占百分之五十。"},
      {"没有数字", "没有数字"},
      {"-5", "-五"},
      {"２０２４年", "二零二四年"},  // full-width digits are digits
      {"１２", "１２"},              // but not a 64-bit integer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(MandarinNumberNormalizer::normalize(c.input), c.expected);
  }
}

TEST(MandarinNumberNormalizer, cardinalReadsGroupsWithZeroesWhereDigitsAreMissing) {
  struct Case {
    std::int64_t value;
    const char* expected;
  };
  // 零 marks skipped digits or groups. 10015 splits into 1 and 0015, so the leading zeros of the
  // lower group give 零. 1000000001000000 splits into 1000兆, 0000亿, 0100万 and 0000, which reads
  // 一千兆零一百万. Both int64 limits are above 10^16, so each is read digit by digit; min ends in 8
  // because its magnitude is one more than max.
  const Case cases[] = {
      {0, "零"},
      {7, "七"},
      {12, "十二"},
      {-12, "负十二"},
      {20, "二十"},
      {101, "一百零一"},
      {10015, "一万零一十五"},
      {12345678, "一千二百三十四万五千六百七十八"},
      {100000000, "一亿"},
      {100001000, "一亿零一千"},
      {1000100010001, "一兆零一亿零一万零一"},
      {1000000001000000, "一千兆零一百万"},
      {9999999999999999, "九千九百九十九兆九千九百九十九亿九千九百九十九万九千九百九十九"},
      {std::numeric_limits<std::int64_t>::max(), "九二二三三七二零三六八五四七七五八零七"},
      {std::numeric_limits<std::int64_t>::min(), "负九二二三三七二零三六八五四七七五八零八"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(MandarinNumberNormalizer::cardinal(c.value), c.expected);
  }
}

TEST(MandarinNumberNormalizer, decimalAndDigitString) {
  // Trailing fraction zeros and a bare point are dropped, so "3.00" and "3." both read as the
  // integer.
  EXPECT_EQ(MandarinNumberNormalizer::decimal("3.00"), "三");
  EXPECT_EQ(MandarinNumberNormalizer::decimal("3.100"), "三点一");
  EXPECT_EQ(MandarinNumberNormalizer::decimal("3."), "三");
  EXPECT_EQ(MandarinNumberNormalizer::decimal("12"), "十二");
  // The twenty-digit integer part is not a 64-bit integer, so it is read digit by digit before 点.
  EXPECT_EQ(MandarinNumberNormalizer::decimal("99999999999999999999.5"),
            "九九九九九九九九九九九九九九九九九九九九点五");
  // 'x' is dropped, and ٣ (Arabic-Indic three) has numeric value 3, so it reads 三.
  EXPECT_EQ(MandarinNumberNormalizer::digitString("-3.05x٣"), "负三点零五三");
}

}  // namespace
}  // namespace VoxLattice
