/*
 * Turns say-as content into English words. interpret trims the content and picks a reader by the
 * lowercased interpret-as value; each reader returns either words or the trimmed content when it
 * cannot read it. Numbers go through one shared ICU rule-based spell-out formatter, built on first
 * use in speller() and locked around each format call. Ordinals, years, dates, times, durations
 * and fractions are assembled from its words plus fixed tables and suffix rules. The regular
 * expressions for digit runs and duration marks are function-local statics built once; grapheme
 * splitting, trimming and lowercasing come from TtsText.
 */
#include "speech/tts/frontend/ssml/SayAsInterpreter.h"

#include <unicode/fmtable.h>
#include <unicode/rbnf.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "speech/tts/frontend/TtsText.h"
#include "speech/tts/frontend/ssml/internal/SsmlText.h"

namespace VoxLattice {
namespace {

using internal::parseInteger;

// Index 0 is empty so that month numbers 1 to 12 index their names directly. Callers check that
// range before indexing.
constexpr std::array<const char*, 13> kMonthNames = {"",        "January",  "February", "March",  "April",
                                                     "May",     "June",     "July",     "August", "September",
                                                     "October", "November", "December"};
// Indexed by a digit's value, c - '0'.
constexpr std::array<const char*, 10> kDigitWords = {"zero", "one", "two",   "three", "four",
                                                     "five", "six", "seven", "eight", "nine"};
// ordinalWord reads this table only for 1 to 19, so index 0 is never used.
constexpr std::array<const char*, 20> kOrdinalWords = {
    "",           "first",     "second",    "third",       "fourth",     "fifth",     "sixth",
    "seventh",    "eighth",    "ninth",     "tenth",       "eleventh",   "twelfth",   "thirteenth",
    "fourteenth", "fifteenth", "sixteenth", "seventeenth", "eighteenth", "nineteenth"};

// Fraction digits that a double carries exactly enough for the spell-out rules.
constexpr std::size_t kExactDecimalDigits = 15;

// The shared spell-out formatter; ICU formatters are used one call at a time here.
class Speller {
 public:
  // If ICU cannot build the formatter, formatter_ stays empty. spell then falls back to decimal
  // digits (42 gives "42"), and spellDecimal returns an empty string.
  Speller() {
    UErrorCode status = U_ZERO_ERROR;
    formatter_ = std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT, icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status)) formatter_.reset();
  }

  std::string spell(std::int64_t n) const {
    if (!formatter_) return std::to_string(n);
    icu::UnicodeString words;
    {
      // The lock covers only the format call; the UTF-8 conversion works on a local string.
      const std::lock_guard lock(mutex_);
      formatter_->format(static_cast<int64_t>(n), words);
    }
    std::string out;
    words.toUTF8String(out);
    return out;
  }

  // A decimal number text ("-12.5") as the rules read it; empty when it cannot.
  std::string spellDecimal(const std::string& decimal) const {
    if (!formatter_) return {};
    UErrorCode status = U_ZERO_ERROR;
    const icu::Formattable number(icu::StringPiece(decimal), status);
    // A text ICU cannot read as a number sets status and gives an empty result, which callers
    // treat as unreadable.
    if (U_FAILURE(status)) return {};
    icu::UnicodeString words;
    icu::FieldPosition position;
    {
      const std::lock_guard lock(mutex_);
      formatter_->format(number, words, position, status);
    }
    if (U_FAILURE(status)) return {};
    std::string out;
    words.toUTF8String(out);
    return out;
  }

 private:
  std::unique_ptr<icu::RuleBasedNumberFormat> formatter_;
  mutable std::mutex mutex_;  // guards the formatter's use
};

const Speller& speller() {
  static const Speller instance;
  return instance;
}

std::string spell(std::int64_t n) { return speller().spell(n); }

const internal::IcuRegex& digitPattern() {
  static const internal::IcuRegex pattern(R"(\d+)", false);
  return pattern;
}
const internal::IcuRegex& minutePattern() {
  static const internal::IcuRegex pattern(R"((\d+)')", false);
  return pattern;
}
const internal::IcuRegex& secondPattern() {
  // The custom raw-string delimiter lets the pattern hold a double quote; digits followed by it
  // mark seconds.
  static const internal::IcuRegex pattern(R"re((\d+)")re", false);
  return pattern;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

// The loop runs while start <= size so that a final piece with no trailing separator is taken.
// Empty pieces from doubled, leading or trailing separators are dropped, so "1//2" split at "/"
// gives "1" and "2", and an empty text gives no pieces.
std::vector<std::string> splitDroppingEmpty(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The characters of `t` that are numbers (and "-" when asked).
std::string numberCharacters(std::string_view t, bool keepMinus) {
  std::string kept;
  for (const std::string& c : TtsText::graphemeClusters(t)) {
    if (internal::isNumber(c) || (keepMinus && c == "-")) kept += c;
  }
  return kept;
}

// Rewrites the last spelled word into its ordinal. If the words end with the listed ending, it is
// replaced; otherwise "th" is appended. For 40, "forty" ends in "y" and becomes "fortieth"; "one
// hundred" does not, so 100 becomes "one hundredth"; 24 takes the default and gives
// "twenty-fourth".
std::string addOrdinalSuffix(std::string words, std::int64_t n) {
  const auto replaceEnding = [&](std::string_view ending, std::string_view with) {
    if (!endsWith(words, ending)) return words + "th";
    return words.substr(0, words.size() - ending.size()) + std::string(with);
  };
  // This is checked before the last digit. For 112, the 2 row would not find "two" at the end of
  // "one hundred twelve" and would append "th".
  switch (n % 100) {
    case 11: return replaceEnding("eleven", "eleventh");
    case 12: return replaceEnding("twelve", "twelfth");
    case 13: return replaceEnding("thirteen", "thirteenth");
    default: break;
  }
  // A negative remainder matches no row.
  switch (n % 10) {
    case 0: return replaceEnding("y", "ieth");
    case 1: return replaceEnding("one", "first");
    case 2: return replaceEnding("two", "second");
    case 3: return replaceEnding("three", "third");
    case 5: return replaceEnding("five", "fifth");
    case 8: return replaceEnding("eight", "eighth");
    case 9: return replaceEnding("nine", "ninth");
    default: return words + "th";
  }
}

// 0 and numbers from 20 up are spelled and then suffixed, so 0 gives "zeroth" and 21 gives
// "twenty-first".
std::string ordinalWord(std::int64_t n) {
  if (n >= 1 && n <= 19) return kOrdinalWords[static_cast<std::size_t>(n)];
  std::string words = spell(n);
  if (words.empty()) return std::to_string(n) + "th";
  return addOrdinalSuffix(std::move(words), n);
}

// Four-digit years are read as two pairs: 1999 gives "nineteen ninety-nine", and 1905 has lo 5
// below 10, giving "nineteen oh five". Round hundreds give "nineteen hundred", except 2000. Years
// 2001 to 2009 read "two thousand" plus the last digit, and other years are spelled whole.
std::string interpretYear(std::int64_t y) {
  if (y < 1000 || y > 9999) return spell(y);
  const std::int64_t hi = y / 100;
  const std::int64_t lo = y % 100;
  if (lo == 0) return y == 2000 ? "two thousand" : spell(hi) + " hundred";
  if (y >= 2001 && y <= 2009) return "two thousand " + spell(lo);
  if (lo >= 10) return spell(hi) + " " + spell(lo);
  return spell(hi) + " oh " + spell(lo);
}

// Every grapheme cluster, spaces included, is joined with single spaces, so "AB 1" becomes "A B
// 1".
std::string interpretCharacters(std::string_view t) { return join(TtsText::graphemeClusters(t)); }

// "-12.5" style text with one decimal point: the rules' words, or empty.
std::string spellDecimalText(const std::string& kept) {
  // Called only when a point was kept, so point is never npos here. whole is the part before the
  // point and fraction the part after, and the sign is stripped from whole below.
  const std::size_t point = kept.find('.');
  std::string whole = kept.substr(0, point);
  const std::string fraction = kept.substr(point + 1);
  const bool negative = !whole.empty() && whole.front() == '-';
  if (!whole.empty() && (whole.front() == '-' || whole.front() == '+')) whole.erase(0, 1);
  if (whole.empty() && fraction.empty()) return {};  // a point without digits
  // A leading point reads as zero, so ".5" is treated as "0.5".
  if (whole.empty()) whole = "0";
  const auto magnitude = parseInteger(whole);
  if (!magnitude || *magnitude < 0) return {};
  // A trailing point reads as the whole number, so "3." gives "three".
  if (fraction.empty()) return spell(negative ? -*magnitude : *magnitude);
  for (const char c : fraction) {
    if (c < '0' || c > '9') return {};
  }
  // Up to 15 digits in all go to the formatter, so "-12.25" becomes "minus twelve point two five".
  if (whole.size() + fraction.size() <= kExactDecimalDigits) {
    return speller().spellDecimal((negative ? "-" : "") + whole + "." + fraction);
  }
  // Beyond what a double holds exactly: the same reading, digit by digit after "point".
  std::string words = (negative ? "minus " : "") + spell(*magnitude) + " point";
  for (const char c : fraction) words += std::string(" ") + kDigitWords[static_cast<std::size_t>(c - '0')];
  return words;
}

// Keeps number characters, every "-" and only the first ".", dropping commas and everything else.
// A kept text that reads neither as an integer nor as a decimal comes back unchanged, as "4-2"
// does in the tests.
std::string interpretCardinal(std::string_view t) {
  std::string kept;
  bool pointKept = false;
  for (const std::string& c : TtsText::graphemeClusters(t)) {
    if (internal::isNumber(c) || c == "-") {
      kept += c;
    } else if (c == "." && !pointKept) {
      kept += c;
      pointKept = true;
    }
  }
  // An integer is tried first, so "1,234" (kept as "1234") never reaches the decimal path.
  if (const auto n = parseInteger(kept)) return spell(*n);
  if (pointKept) {
    if (std::string words = spellDecimalText(kept); !words.empty()) return words;
  }
  return std::string(t);
}

// Only number characters are kept, so "21st" reads as 21. "nth" keeps none and is returned as
// given.
std::string interpretOrdinal(std::string_view t) {
  if (const auto n = parseInteger(numberCharacters(t, false))) return ordinalWord(*n);
  return std::string(t);
}

// Only single-byte ASCII digits are read, and every other cluster is dropped. So "4-2 1" gives
// "four two one", and text with no digits gives an empty string rather than the input.
std::string interpretDigits(std::string_view t) {
  std::vector<std::string> words;
  for (const std::string& c : TtsText::graphemeClusters(t)) {
    if (c.size() == 1 && c[0] >= '0' && c[0] <= '9')
      words.emplace_back(kDigitWords[static_cast<std::size_t>(c[0] - '0')]);
  }
  return join(words);
}

// numberCharacters strips the punctuation first, then interpretDigits reads the remaining ASCII
// digits one by one.
std::string interpretTelephone(std::string_view t) { return interpretDigits(numberCharacters(t, false)); }

// Components are used in the order found and placed by format. The month position must hold 1 to
// 12, or the result is empty and interpretDate returns the text. Extra components are ignored, and
// "mdy" needs three, so "12/25" alone stays as written.
std::string formatDate(const std::vector<std::int64_t>& c, const std::string& format) {
  const auto month = [](std::int64_t x) { return std::string(kMonthNames[static_cast<std::size_t>(x)]); };
  const auto validMonth = [](std::int64_t x) { return x >= 1 && x <= 12; };
  std::vector<std::string> words;
  if (format == "dmy") {
    if (c.size() < 3 || !validMonth(c[1])) return {};
    words = {ordinalWord(c[0]), month(c[1]), interpretYear(c[2])};
  } else if (format == "ymd") {
    if (c.size() < 3 || !validMonth(c[1])) return {};
    words = {interpretYear(c[0]), month(c[1]), ordinalWord(c[2])};
  } else if (format == "md") {
    if (c.size() < 2 || !validMonth(c[0])) return {};
    words = {month(c[0]), ordinalWord(c[1])};
  } else if (format == "dm") {
    if (c.size() < 2 || !validMonth(c[1])) return {};
    words = {ordinalWord(c[0]), month(c[1])};
  } else if (format == "y") {
    if (c.empty()) return {};
    words = {interpretYear(c[0])};
  } else if (format == "m") {
    if (c.empty() || !validMonth(c[0])) return {};
    words = {month(c[0])};
  } else if (format == "d") {
    if (c.empty()) return {};
    words = {ordinalWord(c[0])};
  } else {  // "mdy" and anything else
    if (c.size() < 3 || !validMonth(c[0])) return {};
    words = {month(c[0]), ordinalWord(c[1]), interpretYear(c[2])};
  }
  return join(words);
}

std::string interpretDate(std::string_view t, const std::optional<std::string>& format) {
  const std::string text(t);
  std::vector<std::int64_t> components;
  // Each run of digits is one component, so "2005-07-04" gives 2005, 7 and 4.
  for (const auto& match : digitPattern().findAll(internal::Utf16Text(text))) {
    if (!match[0]) continue;
    if (const auto n = parseInteger(text.substr(match[0]->begin, match[0]->end - match[0]->begin))) {
      components.push_back(*n);
    }
  }
  if (components.empty()) return text;
  // The format is lowercased, so "DMY" acts as "dmy". With no format, "mdy" is used.
  std::string words = formatDate(components, format ? TtsText::lowercased(*format) : "mdy");
  return words.empty() ? text : words;
}

// Group 1 of the first match as an integer; 0 when there is none or it does not read.
std::int64_t firstGroupNumber(const internal::IcuRegex& pattern, const std::string& text) {
  const auto match = pattern.findFirst(internal::Utf16Text(text));
  if (!match || match->size() < 2 || !(*match)[1]) return 0;
  const auto& range = *(*match)[1];
  return parseInteger(text.substr(range.begin, range.end - range.begin)).value_or(0);
}

// Minutes come from digits before ' and seconds from digits before ". Each part is spoken only
// when it is at least 1, so 2'30" gives "two minutes thirty seconds", while 0'0" gives no words
// and returns the text.
std::string interpretDuration(std::string_view t) {
  const std::string text(t);
  const std::int64_t minutes = firstGroupNumber(minutePattern(), text);
  const std::int64_t seconds = firstGroupNumber(secondPattern(), text);
  std::vector<std::string> words;
  if (minutes >= 1) {
    words.push_back(spell(minutes));
    words.emplace_back(minutes == 1 ? "minute" : "minutes");
  }
  if (seconds >= 1) {
    words.push_back(spell(seconds));
    words.emplace_back(seconds == 1 ? "second" : "seconds");
  }
  return words.empty() ? text : join(words);
}

// Splits at ":" and trims each piece, dropping pieces that do not parse. Only hours and minutes
// are read, so " 9 : 15 : 40 " gives "nine fifteen". "7:30 PM" keeps only 7, because "30 PM" does
// not parse, so it comes back unchanged.
std::string interpretClockTime(std::string_view t) {
  std::vector<std::int64_t> numbers;
  for (const std::string& piece : splitDroppingEmpty(t, ':')) {
    if (const auto n = parseInteger(TtsText::trimmedBlanks(piece))) numbers.push_back(*n);
  }
  if (numbers.size() < 2) return std::string(t);
  const std::int64_t h = numbers[0];
  const std::int64_t m = numbers[1];
  if (m == 0) return spell(h) + " o'clock";
  // Minutes 1 to 9 are read with "oh", so "3:05" gives "three oh five".
  if (m >= 1 && m <= 9) return spell(h) + " oh " + spell(m);
  return spell(h) + " " + spell(m);
}

std::string interpretTime(std::string_view t) {
  // Quote marks select a duration before any colon is considered. Text with neither comes back as
  // given.
  if (t.find('\'') != std::string_view::npos || t.find('"') != std::string_view::npos) return interpretDuration(t);
  if (t.find(':') != std::string_view::npos) return interpretClockTime(t);
  return std::string(t);
}

// Halves and quarters have their own words. Other denominators use the ordinal, with "s" unless
// the numerator is 1, so 2/3 gives "two thirds" and 5/12 "five twelfths".
std::string spellFraction(std::int64_t n, std::int64_t d) {
  if (d == 2) return n == 1 ? "one half" : spell(n) + " halves";
  if (d == 4) return n == 1 ? "one quarter" : spell(n) + " quarters";
  return spell(n) + " " + ordinalWord(d) + (n == 1 ? "" : "s");
}

// Exactly two non-empty pieces around "/" are required, and a denominator below 1 is refused, so
// "1/0" stays as written.
std::optional<std::string> parseFractionPart(std::string_view s) {
  const auto pieces = splitDroppingEmpty(s, '/');
  if (pieces.size() != 2) return std::nullopt;
  const auto n = parseInteger(TtsText::trimmedBlanks(pieces[0]));
  const auto d = parseInteger(TtsText::trimmedBlanks(pieces[1]));
  if (!n || !d || *d < 1) return std::nullopt;
  return spellFraction(*n, *d);
}

// A "+" counts as a space, so "1+1/2" and "1 1/2" both read as a whole number plus a fraction:
// "one and one half". If that reading fails, the whole text is tried as a plain fraction, and
// returned as given if that fails too.
std::string interpretFraction(std::string_view t) {
  std::string spaced(t);
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  const auto pieces = splitDroppingEmpty(spaced, ' ');
  if (pieces.size() == 2) {
    const auto whole = parseInteger(pieces[0]);
    const auto fraction = parseFractionPart(pieces[1]);
    if (whole && fraction) return spell(*whole) + " and " + *fraction;
  }
  return parseFractionPart(t).value_or(std::string(t));
}

}  // namespace

std::string SayAsInterpreter::interpret(std::string_view content, std::string_view interpretAs,
                                        const std::optional<std::string>& format) {
  // The kind is trimmed and lowercased, so " SPELL-OUT\t" selects characters. Readers see the
  // trimmed content, but an unknown kind returns the content untrimmed.
  const std::string kind = TtsText::lowercased(TtsText::trimmedBlanks(interpretAs));
  const std::string t = TtsText::trimmedBlanks(content);
  if (kind == "characters" || kind == "spell-out") return interpretCharacters(t);
  if (kind == "cardinal" || kind == "number") return interpretCardinal(t);
  if (kind == "ordinal") return interpretOrdinal(t);
  if (kind == "digits") return interpretDigits(t);
  if (kind == "date") return interpretDate(t, format);
  if (kind == "time") return interpretTime(t);
  if (kind == "telephone") return interpretTelephone(t);
  if (kind == "fraction") return interpretFraction(t);
  return std::string(content);
}

}  // namespace VoxLattice
