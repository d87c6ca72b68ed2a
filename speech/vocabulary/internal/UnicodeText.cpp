/*
 * UTF-8 string helpers built on ICU: a well-formedness check, NFC normalization, and whitespace
 * trimming on code-point boundaries. Normalization gives back the input unchanged when ICU cannot
 * supply a normalizer, finds it already normalized, or fails. Trimming stops at the first
 * malformed byte sequence from either end, so it never reads past invalid data.
 */
#include "speech/vocabulary/internal/UnicodeText.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace VoxLattice::unicode {

bool isValidUtf8(std::string_view text) {
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  while (i < length) {
    UChar32 c;
    // U8_NEXT advances `i` past one code point and sets `c` negative for an ill-formed sequence.
    U8_NEXT(text.data(), i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string canonical(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // Without a normalizer, the input is returned as is.
  if (U_FAILURE(status)) return std::string(text);
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // Text that is already NFC is returned byte for byte, skipping the conversion back to UTF-8. A
  // failed check falls through to a full normalization with a reset status.
  if (nfc->isNormalized(source, status) && U_SUCCESS(status)) return std::string(text);
  status = U_ZERO_ERROR;
  const icu::UnicodeString normalized = nfc->normalize(source, status);
  // If normalization fails, the original text is returned.
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

std::string trimmed(std::string_view text) {
  const auto length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(text.data(), next, length, c);
    // Stops at the first non-whitespace or malformed code point. `start` moves only after a whole
    // whitespace code point.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t previous = end;
    UChar32 c;
    // U8_PREV steps `previous` back one code point, never below `start`.
    U8_PREV(text.data(), 0, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  // All-whitespace input leaves `end` equal to `start` and yields an empty string.
  return std::string(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

}  // namespace VoxLattice::unicode
