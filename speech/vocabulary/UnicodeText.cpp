/*
 * UTF-8 text helpers built on ICU. Text is converted to an ICU UTF-16 string for normalisation,
 * case mapping and grapheme breaking, and is walked scalar by scalar with the U8 macros for
 * validation, trimming and scalar lists. Normalisation returns the input unchanged when ICU
 * reports a failure. Grapheme splitting falls back to one piece per scalar when no break iterator
 * can be created.
 */
#include "speech/vocabulary/UnicodeText.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

namespace VoxLattice::unicode {
namespace {

icu::UnicodeString fromUtf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Either fetching the normaliser or normalising can fail; in both cases the input bytes come back
// unchanged rather than an empty or partial result.
std::string normalized(std::string_view text, const icu::Normalizer2* (*instance)(UErrorCode&)) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = instance(status);
  if (U_FAILURE(status)) return std::string(text);
  const icu::UnicodeString source = fromUtf8(text);
  const icu::UnicodeString result = normalizer->normalize(source, status);
  return U_FAILURE(status) ? std::string(text) : toUtf8(result);
}

const icu::Normalizer2* nfc(UErrorCode& status) { return icu::Normalizer2::getNFCInstance(status); }
const icu::Normalizer2* nfkc(UErrorCode& status) { return icu::Normalizer2::getNFKCInstance(status); }
const icu::Normalizer2* nfd(UErrorCode& status) { return icu::Normalizer2::getNFDInstance(status); }

// Tab plus the space-separator category only; line feed and carriage return are in neither, so
// trimmedHorizontal leaves line breaks in place.
bool isHorizontalSpace(UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; }

template <typename Predicate>
std::string trimmedWhere(std::string_view text, Predicate isSpace) {
  // Scans from the front, then from the back but never past start, so all-space text gives an
  // empty string. A sequence U8_NEXT or U8_PREV cannot decode gives a negative c and ends that
  // scan, keeping those bytes. Example: tab, space, "a", space with isHorizontalSpace gives start
  // 2, end 3, result "a".
  const auto length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(text.data(), next, length, c);
    if (c < 0 || !isSpace(c)) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(text.data(), 0, previous, c);
    if (c < 0 || !isSpace(c)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

}  // namespace

// U8_NEXT sets c negative for an ill-formed sequence; empty text counts as valid.
bool isValidUtf8(std::string_view text) {
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string canonical(std::string_view text) { return normalized(text, nfc); }

std::string compatibilityComposed(std::string_view text) { return normalized(text, nfkc); }

std::string lowercased(std::string_view text) {
  icu::UnicodeString value = fromUtf8(text);
  value.toLower(icu::Locale::getRoot());
  return toUtf8(value);
}

std::string trimmed(std::string_view text) {
  return trimmedWhere(text, [](UChar32 c) { return u_isUWhiteSpace(c) != 0; });
}

std::string trimmedHorizontal(std::string_view text) { return trimmedWhere(text, isHorizontalSpace); }

// NFD first, then non-spacing marks (category Mn) are dropped and the rest recomposed to NFC: é
// becomes e plus U+0301, then e. Spacing and enclosing marks are kept.
std::string withoutDiacritics(std::string_view text) {
  const icu::UnicodeString decomposed = fromUtf8(normalized(text, nfd));
  icu::UnicodeString kept;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    if (u_charType(c) != U_NON_SPACING_MARK) kept.append(c);
    i += U16_LENGTH(c);
  }
  return canonical(toUtf8(kept));
}

std::vector<std::string> graphemes(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  const icu::UnicodeString value = fromUtf8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Without a break iterator each scalar becomes its own piece, so a base letter and its combining
  // mark come back separately.
  if (U_FAILURE(status) || !breaks) {
    for (const auto scalar : scalars(text)) out.push_back(fromScalar(scalar));
    return out;
  }
  breaks->setText(value);
  int32_t start = breaks->first();
  // Each pair of consecutive boundaries bounds one cluster; the loop ends when next returns DONE
  // after the last boundary.
  for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
    out.push_back(toUtf8(value.tempSubStringBetween(start, end)));
  }
  return out;
}

bool isWhiteSpace(std::string_view text) {
  if (text.empty()) return false;
  for (const auto scalar : scalars(text))
    if (scalar < 0 || !u_hasBinaryProperty(scalar, UCHAR_WHITE_SPACE)) return false;
  return true;
}

std::int32_t firstScalar(std::string_view text) {
  // -1 for empty text; an ill-formed first sequence also gives a negative value, unlike scalars.
  if (text.empty()) return -1;
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
  return c;
}

std::vector<std::int32_t> scalars(std::string_view text) {
  std::vector<std::int32_t> out;
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    // Each ill-formed sequence becomes U+FFFD, so the result holds no negative values.
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

std::string fromScalar(std::int32_t scalar) {
  // Four bytes hold the longest UTF-8 sequence; a value U8_APPEND rejects, such as a negative one,
  // sets error and gives the fixed fallback bytes.
  char buffer[4];
  int32_t length = 0;
  UBool error = false;
  U8_APPEND(buffer, length, 4, scalar, error);
  if (error) return "\xEF\xBF\xBD";
  return std::string(buffer, static_cast<size_t>(length));
}

}  // namespace VoxLattice::unicode
