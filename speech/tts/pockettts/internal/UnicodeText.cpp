/*
 * UTF-8 helpers built on ICU: NFC normalisation that falls back to the input text, decoding to
 * scalars with U+FFFD for ill-formed bytes, encoding back, property tests for letters, numbers,
 * upper case and white space, trimming, decimal parsing and an NFC-based order.
 */
#include "speech/tts/pockettts/internal/UnicodeText.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <limits>

namespace VoxLattice::internal {

std::string nfc(std::string_view utf8Text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  // Without an NFC instance the text is returned as given rather than failing.
  if (U_FAILURE(status) || normalizer == nullptr) return std::string(utf8Text);
  const icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8Text.data(), static_cast<std::int32_t>(utf8Text.size())));
  const icu::UnicodeString normalized = normalizer->normalize(source, status);
  if (U_FAILURE(status)) return std::string(utf8Text);
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

std::vector<char32_t> scalars(std::string_view text) {
  std::vector<char32_t> out;
  // Each scalar takes at least one byte, so the byte count bounds the scalar count.
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string utf8(char32_t c) {
  char buffer[4];
  std::int32_t length = 0;
  // Four bytes hold the longest UTF-8 sequence.
  U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(c));
  return std::string(buffer, static_cast<std::size_t>(length));
}

std::string utf8(const std::u32string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : text) out += utf8(c);
  return out;
}

bool isAlphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0; }

bool isNumeric(char32_t c) { return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE; }

bool isUppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE) != 0; }

bool isHorizontalSpace(char32_t c) { return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

// U+000A to U+000D are LF, VT, FF and CR; U+0085 is NEL.
bool isWhiteSpace(char32_t c) { return isHorizontalSpace(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85; }

std::string_view trimWhiteSpace(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    // An ill-formed sequence stops the trim and stays in the result, like any non-space scalar.
    if (c < 0 || !isWhiteSpace(static_cast<char32_t>(c))) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c = 0;
    // Passing begin as the lower bound keeps the backward scan out of the trimmed start.
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !isWhiteSpace(static_cast<char32_t>(c))) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::optional<std::int64_t> parseSignedDecimal(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  // Empty text, or a sign with no digits, is refused.
  if (i == text.size()) return std::nullopt;
  constexpr std::uint64_t kMax = 9223372036854775807ULL;
  // The negative limit is one larger so that -9223372036854775808 fits.
  const std::uint64_t limit = negative ? kMax + 1 : kMax;
  std::uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tests magnitude * 10 + digit <= limit without overflowing: for a positive value,
    // 922337203685477580 then 7 gives the maximum, but then 8 is refused because (limit - 8) / 10
    // rounds down to 922337203685477579.
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // The minimum's magnitude does not fit a signed value, so it is returned directly instead of
  // negated.
  return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

// Normalises both sides on every comparison.
bool nfcLess(std::string_view a, std::string_view b) { return nfc(a) < nfc(b); }

}  // namespace VoxLattice::internal
