/*
 * Copies UTF-8 text into a UTF-16 string so ICU regular expressions can run on it, then maps every
 * match group back to byte offsets of the original. Utf16Text records the starting byte of each
 * scalar for every UTF-16 unit it appends, so IcuRegex::find converts ICU positions with one
 * lookup per group end. An IcuRegex compiles its pattern once and makes a fresh matcher on each
 * search, so searching never changes the pattern object. Scalar-level helpers sit alongside:
 * splitting into scalars, reading the first scalar, and Unicode property tests. A strict decimal
 * integer parser completes the file.
 */
#include "speech/tts/frontend/ssml/internal/SsmlText.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <limits>
#include <stdexcept>

#include "speech/tts/frontend/TtsText.h"

namespace VoxLattice::internal {
namespace {

// Fills the slot of the second UTF-16 unit of a surrogate pair, which starts no scalar of its own,
// so a position there converts to nothing.
constexpr std::size_t kInsidePair = std::numeric_limits<std::size_t>::max();

std::string utf8Of(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

struct Utf16Text::Impl {
  icu::UnicodeString text;
  std::vector<std::size_t> offsets;  // per UTF-16 unit, then the byte length
};

// For "aé" followed by U+1F600 (1, 2 and 4 bytes), offsets become 0, 1, 3, kInsidePair, 7.
Utf16Text::Utf16Text(std::string_view utf8) : impl_(std::make_unique<Impl>()) {
  TtsText::forEachScalar(utf8, [&](UChar32 c, std::size_t begin, std::size_t) {
    impl_->text.append(c);
    impl_->offsets.push_back(begin);
    // A scalar above 0xFFFF takes two UTF-16 units, so a second slot keeps offsets index-aligned
    // with the UTF-16 text.
    if (c > 0xFFFF) impl_->offsets.push_back(kInsidePair);
  });
  // The closing entry lets the position just past the last unit, where a match ending at the
  // text's end points, convert to the byte length.
  impl_->offsets.push_back(utf8.size());
}

Utf16Text::~Utf16Text() = default;

std::optional<std::size_t> Utf16Text::byteOffset(std::int64_t utf16Index) const {
  // Any index from 0 to the UTF-16 length inclusive is in range, because of the closing entry.
  if (utf16Index < 0 || static_cast<std::size_t>(utf16Index) >= impl_->offsets.size()) return std::nullopt;
  const std::size_t offset = impl_->offsets[static_cast<std::size_t>(utf16Index)];
  if (offset == kInsidePair) return std::nullopt;
  return offset;
}

struct IcuRegex::Impl {
  std::unique_ptr<icu::RegexPattern> pattern;
};

IcuRegex::IcuRegex(std::string_view pattern, bool caseInsensitive) : impl_(std::make_unique<Impl>()) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  impl_->pattern.reset(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size()))),
      caseInsensitive ? static_cast<uint32_t>(UREGEX_CASE_INSENSITIVE) : 0u, parseError, status));
  // A null pattern with a success status is treated as a failure too, so impl_->pattern is never
  // null after construction.
  if (U_FAILURE(status) || !impl_->pattern) {
    throw std::logic_error("regular expression does not compile: " + std::string(pattern));
  }
}

IcuRegex::~IcuRegex() = default;

std::vector<IcuRegex::Match> IcuRegex::find(const Utf16Text& text, bool firstOnly) const {
  std::vector<Match> matches;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(impl_->pattern->matcher(text.impl().text, status));
  // A matcher that cannot be created yields no matches rather than an exception.
  if (U_FAILURE(status)) return matches;
  while (matcher->find(status) && U_SUCCESS(status)) {
    Match match;
    // groupCount excludes group 0, hence the inclusive bound, so each Match holds groupCount()+1
    // slots.
    for (int32_t group = 0; group <= matcher->groupCount(); ++group) {
      const int64_t start = matcher->start64(group, status);
      const int64_t end = matcher->end64(group, status);
      // start64 and end64 give -1 for a group that took no part in this match.
      const auto begin = start >= 0 ? text.byteOffset(start) : std::nullopt;
      const auto finish = end >= 0 ? text.byteOffset(end) : std::nullopt;
      // A failing status or an end inside a surrogate pair still pushes a slot, so group indexes
      // stay aligned with the pattern's groups.
      if (U_SUCCESS(status) && begin && finish) {
        match.push_back(ByteRange{*begin, *finish});
      } else {
        match.push_back(std::nullopt);
      }
    }
    matches.push_back(std::move(match));
    if (firstOnly) break;
  }
  return matches;
}

std::vector<IcuRegex::Match> IcuRegex::findAll(const Utf16Text& text) const { return find(text, false); }

std::optional<IcuRegex::Match> IcuRegex::findFirst(const Utf16Text& text) const {
  auto matches = find(text, true);
  // No match at all gives nullopt, distinct from a match whose groups are all absent.
  if (matches.empty()) return std::nullopt;
  return std::move(matches.front());
}

std::vector<std::string> scalarTexts(std::string_view text) {
  std::vector<std::string> scalars;
  TtsText::forEachScalar(
      text, [&](UChar32 c, std::size_t, std::size_t) { scalars.push_back(utf8Of(icu::UnicodeString(c))); });
  return scalars;
}

std::int32_t firstScalar(std::string_view text) {
  if (text.empty()) return -1;
  std::int32_t i = 0;
  UChar32 c = 0;
  // The length is capped at 4 because a UTF-8 scalar has at most 4 bytes; on an ill-formed
  // sequence U8_NEXT yields a negative value.
  U8_NEXT(text.data(), i, static_cast<int32_t>(std::min<std::size_t>(text.size(), 4)), c);
  return c;
}

bool isLetter(std::string_view character) {
  const std::int32_t c = firstScalar(character);
  // Only the first scalar decides, so a cluster of "e" plus a combining accent counts as a letter.
  return c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}

bool isNumber(std::string_view character) {
  const std::int32_t c = firstScalar(character);
  return c >= 0 && u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isEmojiCharacter(std::string_view character) {
  bool emoji = false;
  TtsText::forEachScalar(character, [&](UChar32 c, std::size_t, std::size_t) {
    // Digits, "#" and "*" carry the Emoji property as well, so a text containing them returns
    // true.
    if (u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION) || u_hasBinaryProperty(c, UCHAR_EMOJI)) emoji = true;
  });
  return emoji;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  // Only one sign is taken; "+-5" then fails on the second sign as a non-digit.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // An empty text or a lone sign is rejected here.
  if (i == text.size()) return std::nullopt;
  // Accumulated negatively, so the most negative value reads too.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const int digit = text[i] - '0';
    // Checks value*10 - digit >= kMin without overflowing. With value -922337203685477580, digit 8
    // passes and gives kMin, while digit 9 fails.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // "9223372036854775808" reaches kMin, whose negation does not fit, so it is rejected.
  if (value == kMin) return std::nullopt;
  return -value;
}

}  // namespace VoxLattice::internal
