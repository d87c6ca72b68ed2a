/*
 * Rewrites numbers in text as Mandarin readings by running an ordered list of regex rules, each
 * over the whole output of the one before. Dates and times come before the currency, percent and
 * fraction rules, and bare decimals and integers come last, so the more specific patterns claim
 * their digits first. The patterns are compiled once into a static vector parallel to the rule
 * list. Integers are read in four-digit groups with 万, 亿 and 兆 units, while years and fractional
 * digits are read digit by digit.
 */
#include "speech/tts/frontend/mandarin/MandarinNumberNormalizer.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <charconv>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "speech/tts/frontend/mandarin/internal/MandarinText.h"

namespace VoxLattice {
namespace {

// Indexed by digit value; digitString and fourDigitChunk index it directly.
constexpr std::array<std::string_view, 10> kDigits = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
// The unit of each four-digit group, counted from the right.
constexpr std::array<std::string_view, 4> kGroupUnits = {"", "万", "亿", "兆"};

using Groups = std::vector<std::string>;  // group 0 (the whole match) to the last group

// A pattern and the function that turns its captured groups into the replacement text.
struct Rule {
  const char* pattern;
  std::function<std::string(const Groups&)> transform;
};

// Strict signed 64-bit decimal: optional sign, ASCII digits only, no overflow.
std::optional<std::int64_t> parseInt64(std::string_view text) {
  // from_chars does not accept a leading plus, so it is removed here; a lone minus is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || (text.size() == 1 && text.front() == '-')) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow gives result_out_of_range and a trailing non-digit leaves end short, so both an
  // over-long digit run and "12a" give nullopt.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads 0-9999 place by place; isHighest marks the leading group. For 1005 it gives 一千, then 零五
// because tens is 0: 一千零五. For 1010 the tens branch adds 零 and then 一十: 一千零一十.
std::string fourDigitChunk(int value, bool isHighest) {
  const int thousands = value / 1000;
  const int hundreds = value / 100 % 10;
  const int tens = value / 10 % 10;
  const int ones = value % 10;
  std::string out;
  if (value >= 1000) (out += kDigits[thousands]) += "千";
  if (hundreds > 0) (out += kDigits[hundreds]) += "百";
  if (tens > 0) {
    if (value >= 1000 && hundreds == 0) out += "零";
    // 十二, not 一十二, at the head of the number.
    if (!(isHighest && value >= 10 && value <= 19)) out += kDigits[tens];
    out += "十";
  }
  if (ones > 0) {
    if (tens == 0 && (hundreds > 0 || value >= 1000)) out += "零";
    out += kDigits[ones];
  }
  return out;
}

// Values of 10^16 and up need more than four groups (兆 is the top unit), so they are read digit by
// digit.
std::string cardinalOfMagnitude(std::uint64_t magnitude) {
  if (magnitude == 0) return std::string(kDigits[0]);
  if (magnitude >= 10'000'000'000'000'000ULL) return MandarinNumberNormalizer::digitString(std::to_string(magnitude));
  std::array<int, 4> groups{};  // least significant first
  for (int& group : groups) {
    group = static_cast<int>(magnitude % 10000);
    magnitude /= 10000;
  }
  std::string out;
  bool written = false;
  bool skippedZeroGroup = false;
  // Groups go from most significant down, and zero groups before any output do not set
  // skippedZeroGroup. For 100001000 the groups are 1, 0, 1000; the zero 万 group comes after
  // output, so 零 goes before 一千: 一亿零一千.
  for (int g = 3; g >= 0; --g) {
    const int value = groups[static_cast<size_t>(g)];
    if (value == 0) {
      skippedZeroGroup = skippedZeroGroup || written;
      continue;
    }
    // 零 marks missing digits: a group below 1000, or any group after an all-zero one
    // (一亿零一千, not 一亿一千).
    if (written && (value < 1000 || skippedZeroGroup)) out += kDigits[0];
    out += fourDigitChunk(value, !written);
    out += kGroupUnits[static_cast<size_t>(g)];
    written = true;
    skippedZeroGroup = false;
  }
  return out;
}

// Text that does not parse as int64, such as an over-long digit run, is returned unchanged.
std::string integer(const std::string& text) {
  const std::optional<std::int64_t> value = parseInt64(text);
  return value ? MandarinNumberNormalizer::cardinal(*value) : text;
}

// Each rule sees the text after earlier rules replaced their matches. 2024年3月5日 is taken whole by
// the first rule as 二零二四年三月五日 before the bare-year and integer rules can split it, and 3/4 reaches
// the fraction rule only after dates like 2024/3/5 are gone, giving 四分之三.
const std::vector<Rule>& rules() {
  static const std::vector<Rule> list = {
      {R"((\d{4})年(\d{1,2})月(\d{1,2})[日号])",
       [](const Groups& g) {
         return MandarinNumberNormalizer::digitString(g[1]) + "年" + integer(g[2]) + "月" + integer(g[3]) + "日";
       }},
      {R"((\d{4})年(\d{1,2})月)",
       [](const Groups& g) { return MandarinNumberNormalizer::digitString(g[1]) + "年" + integer(g[2]) + "月"; }},
      {R"((\d{4})[-/](\d{1,2})[-/](\d{1,2})\b)",
       [](const Groups& g) {
         return MandarinNumberNormalizer::digitString(g[1]) + "年" + integer(g[2]) + "月" + integer(g[3]) + "日";
       }},
      {R"((\d{4})年)", [](const Groups& g) { return MandarinNumberNormalizer::digitString(g[1]) + "年"; }},
      {R"((\d{1,2}):(\d{2}):(\d{2}))",
       [](const Groups& g) { return integer(g[1]) + "点" + integer(g[2]) + "分" + integer(g[3]) + "秒"; }},
      {R"((\d{1,2}):(\d{2}))", [](const Groups& g) { return integer(g[1]) + "点" + integer(g[2]) + "分"; }},
      {R"([¥￥](\d+(?:\.\d+)?))", [](const Groups& g) { return MandarinNumberNormalizer::decimal(g[1]) + "元"; }},
      {R"(\$(\d+(?:\.\d+)?))", [](const Groups& g) { return MandarinNumberNormalizer::decimal(g[1]) + "美元"; }},
      {R"(€(\d+(?:\.\d+)?))", [](const Groups& g) { return MandarinNumberNormalizer::decimal(g[1]) + "欧元"; }},
      {R"(£(\d+(?:\.\d+)?))", [](const Groups& g) { return MandarinNumberNormalizer::decimal(g[1]) + "英镑"; }},
      {R"((\d+(?:\.\d+)?)%)", [](const Groups& g) { return "百分之" + MandarinNumberNormalizer::decimal(g[1]); }},
      {R"((\d+)/(\d+))", [](const Groups& g) { return integer(g[2]) + "分之" + integer(g[1]); }},
      {R"(\d+\.\d+)", [](const Groups& g) { return MandarinNumberNormalizer::decimal(g[0]); }},
      {R"(\d+)", [](const Groups& g) { return integer(g[0]); }},
  };
  return list;
}

// The rules' patterns, compiled once. A compiled pattern is immutable and may be shared
// between threads; each use makes its own matcher.
const std::vector<std::unique_ptr<icu::RegexPattern>>& compiledPatterns() {
  // The lambda initialises the static once, on first use, with one compiled pattern per rule at
  // the same index as in rules().
  static const std::vector<std::unique_ptr<icu::RegexPattern>> patterns = [] {
    std::vector<std::unique_ptr<icu::RegexPattern>> out;
    for (const Rule& rule : rules()) {
      UErrorCode status = U_ZERO_ERROR;
      UParseError parseError;
      std::unique_ptr<icu::RegexPattern> pattern(
          icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(rule.pattern), 0, parseError, status));
      if (U_FAILURE(status) || !pattern) {
        // The patterns are constants: failing here is a fault in this file.
        throw std::logic_error(std::string("MandarinNumberNormalizer: invalid regex ") + rule.pattern);
      }
      out.push_back(std::move(pattern));
    }
    return out;
  }();
  return patterns;
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Copies the text between matches unchanged and replaces each match with the rule's output; start,
// end and copied are UTF-16 offsets into text.
icu::UnicodeString apply(const icu::RegexPattern& pattern, const Rule& rule, const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
  if (U_FAILURE(status) || !matcher) return text;
  icu::UnicodeString result;
  int32_t copied = 0;
  bool matched = false;
  // find resumes after the previous match, so replacements never overlap and this rule never
  // rescans its own output.
  while (matcher->find(status) && U_SUCCESS(status)) {
    matched = true;
    const int32_t start = matcher->start(status);
    const int32_t end = matcher->end(status);
    result.append(text, copied, start - copied);
    Groups groups;
    for (int32_t g = 0; g <= matcher->groupCount(); ++g) {
      // A group that did not take part gives the empty text.
      groups.push_back(matcher->start(g, status) < 0 ? std::string() : toUtf8(matcher->group(g, status)));
    }
    result.append(icu::UnicodeString::fromUTF8(rule.transform(groups)));
    copied = end;
  }
  if (!matched) return text;
  result.append(text, copied, text.length() - copied);
  return result;
}

}  // namespace

// Converts to UTF-16 once and back once; text without digits or matching symbols passes through
// every rule unchanged.
std::string MandarinNumberNormalizer::normalize(std::string_view text) {
  const auto& patterns = compiledPatterns();
  const auto& list = rules();
  icu::UnicodeString value =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  for (size_t i = 0; i < list.size(); ++i) value = apply(*patterns[i], list[i], value);
  return toUtf8(value);
}

std::string MandarinNumberNormalizer::cardinal(std::int64_t value) {
  if (value >= 0) return cardinalOfMagnitude(static_cast<std::uint64_t>(value));
  // The magnitude as unsigned, so that the 64-bit minimum has one too.
  const std::uint64_t magnitude = ~static_cast<std::uint64_t>(value) + 1;
  // For the 64-bit minimum the magnitude is above 10^16, so the result is 负 followed by the number
  // read digit by digit.
  return "负" + cardinalOfMagnitude(magnitude);
}

// Reads the integer part as a cardinal and the fraction digit by digit after 点, dropping trailing
// zeros: 3.1400 gives 三点一四, and 5.0 or 5.000 gives just 五.
std::string MandarinNumberNormalizer::decimal(std::string_view text) {
  const size_t point = text.find('.');
  const std::string_view integerPart = text.substr(0, point);
  const std::optional<std::int64_t> value = parseInt64(integerPart);
  // An integer part too long for int64 is read digit by digit instead; an empty one, as in ".5",
  // reads as nothing, giving 点五.
  std::string out = value ? cardinal(*value) : digitString(integerPart);
  if (point == std::string_view::npos) return out;
  std::vector<std::string> fraction = mandarin_text::graphemes(text.substr(point + 1));
  while (fraction.size() >= 2 && fraction.back() == "0") fraction.pop_back();
  if (fraction.empty() || (fraction.size() == 1 && fraction[0] == "0")) return out;
  std::string fractionText;
  for (const std::string& character : fraction) fractionText += character;
  return out + "点" + digitString(fractionText);
}

// Reads each character alone: '-' becomes 负, '.' becomes 点, and a character whose ICU numeric
// value is a whole number 0-9 becomes that digit, so digits of other scripts read too. Anything
// else is dropped, as are characters for which singleScalar gives a negative value.
std::string MandarinNumberNormalizer::digitString(std::string_view text) {
  std::string out;
  for (const std::string& character : mandarin_text::graphemes(text)) {
    const std::int32_t scalar = mandarin_text::singleScalar(character);
    if (scalar < 0) continue;
    if (scalar == '-') {
      out += "负";
    } else if (scalar == '.') {
      out += "点";
    } else {
      const double numeric = u_getNumericValue(scalar);
      if (numeric != U_NO_NUMERIC_VALUE && numeric >= 0 && numeric <= 9 && numeric == static_cast<int>(numeric)) {
        out += kDigits[static_cast<size_t>(numeric)];
      }
    }
  }
  return out;
}

}  // namespace VoxLattice
