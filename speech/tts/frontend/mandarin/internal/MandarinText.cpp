/*
 * Unicode helpers on ICU. Grapheme breaking and NFC convert the UTF-8 text to a UTF-16
 * UnicodeString and back, while scalar counting, decoding and splitting read the UTF-8 bytes
 * directly. Grapheme walking shares one cached break iterator per thread and falls back to one
 * scalar per character when ICU cannot create it.
 */
#include "speech/tts/frontend/mandarin/internal/MandarinText.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <system_error>

namespace VoxLattice::mandarin_text {
namespace {

icu::UnicodeString fromUtf8(std::string_view text) {
  // ICU replaces ill-formed UTF-8 with U+FFFD here, so graphemes of such text need not match its
  // bytes.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Calls visit(start, end) for each grapheme cluster of the text, in UTF-16 offsets.
template <typename Visit>
void forEachGrapheme(const icu::UnicodeString& value, Visit visit) {
  // Creating break rules costs far more than using them: one iterator per thread.
  thread_local std::unique_ptr<icu::BreakIterator> cached;
  if (!cached) {
    UErrorCode status = U_ZERO_ERROR;
    cached.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // A failed creation leaves cached empty, so the next call on this thread tries again.
    if (U_FAILURE(status)) cached.reset();
  }
  icu::BreakIterator* breaks = cached.get();
  if (!breaks) {
    // Without break rules every scalar counts as a character.
    for (int32_t i = 0; i < value.length();) {
      // U16_LENGTH is 2 for a supplementary scalar such as U+20000 and 1 otherwise, a lone
      // surrogate included.
      const int32_t next = i + U16_LENGTH(value.char32At(i));
      visit(i, next);
      i = next;
    }
    return;
  }
  breaks->setText(value);
  int32_t start = breaks->first();
  for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
    visit(start, end);
  }
}

}  // namespace

std::size_t scalarCount(std::string_view text) {
  std::size_t count = 0;
  // Every byte that is not a continuation byte starts a scalar.
  for (const char byte : text) {
    // A three-byte character such as 行 has one lead byte and two continuation bytes and counts
    // once. Bytes are not validated, so a stray lead byte also counts.
    if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::vector<std::string> graphemes(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  const icu::UnicodeString value = fromUtf8(text);
  forEachGrapheme(value,
                  [&](int32_t start, int32_t end) { out.push_back(toUtf8(value.tempSubStringBetween(start, end))); });
  return out;
}

std::size_t graphemeCount(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t count = 0;
  forEachGrapheme(fromUtf8(text), [&](int32_t, int32_t) { ++count; });
  return count;
}

std::string canonical(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  // If NFC is unavailable or normalization fails, the input comes back unchanged.
  if (U_FAILURE(status)) return std::string(text);
  const icu::UnicodeString result = normalizer->normalize(fromUtf8(text), status);
  return U_FAILURE(status) ? std::string(text) : toUtf8(result);
}

std::int32_t singleScalar(std::string_view text) {
  if (text.empty()) return -1;
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(text.data(), i, length, c);
  // U8_NEXT moves i past one sequence, so the text is one scalar only if that used every byte:
  // "ab" gives -1. An ill-formed lone byte leaves c negative.
  return i == length ? c : -1;
}

std::int32_t firstScalar(std::string_view text) {
  if (text.empty()) return -1;
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
  // The rest of the text is ignored; an ill-formed start yields U8_NEXT's negative value.
  return c;
}

std::string fromScalar(std::uint32_t scalar) {
  char buffer[4];
  int32_t length = 0;
  UBool error = false;
  U8_APPEND(buffer, length, 4, static_cast<UChar32>(scalar), error);
  // U8_APPEND flags surrogates and values above 0x10FFFF; those come back as the UTF-8 bytes of
  // U+FFFD.
  if (error) return "\xEF\xBF\xBD";
  return std::string(buffer, static_cast<size_t>(length));
}

// Negative values, such as the -1 of an ill-formed sequence, are never white space.
bool isWhiteSpace(std::int32_t scalar) { return scalar >= 0 && u_hasBinaryProperty(scalar, UCHAR_WHITE_SPACE); }

namespace {

// Calls visit(start, end, scalar) for each scalar of well-formed UTF-8 (byte offsets);
// an ill-formed sequence counts as one scalar of value -1.
template <typename Visit>
void forEachScalar(std::string_view text, Visit visit) {
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    visit(static_cast<std::size_t>(start), static_cast<std::size_t>(i), c);
  }
}

}  // namespace

std::vector<std::string> splitAtWhiteSpace(std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  forEachScalar(text, [&](std::size_t start, std::size_t end, UChar32 c) {
    // An ill-formed sequence is not white space, so its bytes stay inside the current piece.
    if (isWhiteSpace(c)) {
      if (!piece.empty()) out.push_back(std::move(piece));
      piece.clear();
    } else {
      piece.append(text.substr(start, end - start));
    }
  });
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Only one carriage return is dropped, so "a\r\r\n" gives "a\r".
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    // A trailing line feed yields a final empty line, and an empty text yields one empty line.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // When the failed open left errno at 0, ENOENT is reported.
    const int code = errno != 0 ? errno : ENOENT;
    throw std::filesystem::filesystem_error("cannot read file", path, std::error_code(code, std::generic_category()));
  }
  std::vector<std::uint8_t> bytes;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size > 0) bytes.resize(static_cast<size_t>(size));
  // A negative tellg or a short read throws io_error; an empty file returns no bytes without
  // reading.
  if (size < 0 || (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), size))) {
    throw std::filesystem::filesystem_error("cannot read file", path, std::make_error_code(std::errc::io_error));
  }
  return bytes;
}

}  // namespace VoxLattice::mandarin_text
