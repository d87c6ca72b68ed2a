/*
 * UTF-8 text helpers built on ICU. Grapheme clusters come from an ICU character break iterator
 * reading the bytes directly through UText, so its boundaries are byte offsets into the input. The
 * other helpers decode scalars with U8_NEXT, either directly or through forEachScalar, which
 * reports each ill-formed sequence as U+FFFD with its byte range. The three trimming functions
 * share one template that keeps the span from the first to the last scalar not dropped.
 */
#include "speech/tts/frontend/TtsText.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

namespace VoxLattice::TtsText {

std::vector<std::string> graphemeClusters(std::string_view text) {
  std::vector<std::string> characters;
  // An empty text yields no clusters without creating any ICU object.
  if (text.empty()) return characters;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  // One status carries both the iterator creation and the UText opening, so a failure in either
  // one throws here.
  if (U_FAILURE(status)) {
    utext_close(utext);
    throw std::runtime_error(std::string("ICU character breaks unavailable: ") + u_errorName(status));
  }
  // Over UTF-8 text the iterator's positions are byte offsets.
  breaks->setText(utext, status);
  std::int32_t start = breaks->first();
  for (std::int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
    characters.emplace_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  }
  utext_close(utext);
  return characters;
}

bool isBlankCharacter(std::string_view character) {
  // Empty is not blank; text longer than INT32_MAX bytes cannot be indexed by U8_NEXT's 32-bit
  // offsets.
  if (character.empty() || character.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(character.size());
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(character.data(), i, length, c);
    // A negative scalar means an ill-formed sequence, which counts as not blank.
    if (c < 0 || !u_isblank(c)) return false;
  }
  return true;
}

bool isValidUtf8(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(bytes.size());
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes.data(), i, length, c);
    if (c < 0) return false;
  }
  return true;
}

void forEachScalar(std::string_view text,
                   const std::function<void(std::int32_t scalar, std::size_t begin, std::size_t end)>& visit) {
  const auto length = static_cast<std::int64_t>(text.size());
  std::int64_t i = 0;
  while (i < length) {
    const std::int64_t begin = i;
    UChar32 c = 0;
    U8_NEXT(text.data(), i, length, c);
    // Negative c marks an ill-formed sequence; U8_NEXT has still moved i past it, so the loop
    // always advances.
    visit(c < 0 ? 0xFFFD : c, static_cast<std::size_t>(begin), static_cast<std::size_t>(i));
  }
}

namespace {

// The text without the scalars matching `drop` at both ends.
template <typename Drop>
std::string trimmed(std::string_view text, Drop&& drop) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  forEachScalar(text, [&](UChar32 c, std::size_t from, std::size_t to) {
    if (drop(c)) return;
    // begin is set once, at the first kept scalar; end moves to the end of each later kept scalar.
    if (begin == text.size()) begin = from;
    end = to;
  });
  // When nothing is kept, as with "?!" under punctuation trimming, begin stays at text.size() and
  // end at 0.
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

bool isPunctuation(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_P_MASK) != 0; }

}  // namespace

bool isLetterOrNumber(std::string_view character) {
  bool result = false;
  bool first = true;
  forEachScalar(character, [&](UChar32 c, std::size_t, std::size_t) {
    // Only the first scalar decides; an empty string leaves result false.
    if (first) result = (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
    first = false;
  });
  return result;
}

std::vector<std::string> whiteSpaceSeparatedWords(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  bool inWord = false;
  forEachScalar(text, [&](UChar32 c, std::size_t from, std::size_t) {
    const bool space = u_isUWhiteSpace(c);
    // A word is closed at the first white space after it; a final word with no space after it is
    // added after the loop.
    if (space && inWord) words.emplace_back(text.substr(start, from - start));
    if (!space && !inWord) start = from;
    inWord = !space;
  });
  if (inWord) words.emplace_back(text.substr(start));
  return words;
}

std::string trimmedWhiteSpace(std::string_view text) {
  return trimmed(text, [](UChar32 c) { return u_isUWhiteSpace(c) != 0; });
}

std::string trimmedBlanks(std::string_view text) {
  return trimmed(text, [](UChar32 c) { return u_isblank(c) != 0; });
}

std::string trimmedPunctuation(std::string_view text) { return trimmed(text, isPunctuation); }

std::string lowercased(std::string_view text) {
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace VoxLattice::TtsText
