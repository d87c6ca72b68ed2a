/*
 * The same grapheme-cluster, blank and UTF-8 checks as TtsText, in the internal namespace. An ICU
 * character break iterator over a UTF-8 UText yields boundaries as byte offsets. The two checks
 * decode scalars with U8_NEXT and stop at the first one that fails.
 */
#include "speech/tts/frontend/internal/TextCharacters.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

namespace VoxLattice::internal {

std::vector<std::string> graphemeClusters(std::string_view text) {
  std::vector<std::string> characters;
  // Empty input returns before any ICU object is created.
  if (text.empty()) return characters;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) {
    utext_close(utext);
    throw std::runtime_error(std::string("ICU character breaks unavailable: ") + u_errorName(status));
  }
  // Over UTF-8 text the iterator's positions are byte offsets.
  breaks->setText(utext, status);
  std::int32_t start = breaks->first();
  // Consecutive boundaries give one cluster each; "t\U0001F44D" has boundaries 0, 1, 5.
  for (std::int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
    characters.emplace_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  }
  utext_close(utext);
  return characters;
}

bool isBlankCharacter(std::string_view character) {
  // Empty text is not blank; sizes past INT32_MAX do not fit U8_NEXT's 32-bit offsets.
  if (character.empty() || character.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(character.size());
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(character.data(), i, length, c);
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
    // U8_NEXT sets c negative for a truncated or invalid sequence, such as the lone lead byte
    // 0xC3.
    if (c < 0) return false;
  }
  return true;
}

}  // namespace VoxLattice::internal
