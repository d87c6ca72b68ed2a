/*
 * ICU wrappers for the Supertonic text code. They handle UTF-8 conversion, NFKD, grapheme and
 * scalar counting, trimming by a per-scalar predicate, and regex matching through a process-wide
 * cache of compiled patterns. Grapheme walks use one thread-local break iterator, and regex calls
 * share patterns through a mutex-guarded map. Every function degrades rather than throws when ICU
 * fails: nfkd returns its input, grapheme walks step by scalar, and a pattern that fails to
 * compile matches nothing.
 */
#include "speech/tts/voices/supertonic/internal/SupertonicText.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include <map>
#include <memory>
#include <mutex>

namespace VoxLattice::supertonic_text {
namespace {

// Calls visit with the UTF-16 start and end offsets of each grapheme, in order.
template <typename Visit>
void forEachGrapheme(const icu::UnicodeString& text, Visit visit) {
  // Creating break rules costs far more than using them: one iterator per thread.
  thread_local std::unique_ptr<icu::BreakIterator> cached;
  if (!cached) {
    UErrorCode status = U_ZERO_ERROR;
    cached.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // A failed creation leaves cached null, so the next call on this thread tries again.
    if (U_FAILURE(status)) cached.reset();
  }
  // Fallback when no break iterator exists: each scalar counts as its own grapheme, so combining
  // marks are not joined to their base.
  if (!cached) {
    for (int32_t i = 0; i < text.length();) {
      const int32_t next = text.moveIndex32(i, 1);
      visit(i, next);
      i = next;
    }
    return;
  }
  cached->setText(text);
  int32_t start = cached->first();
  // For empty text, next() returns DONE at once, so visit is never called.
  for (int32_t end = cached->next(); end != icu::BreakIterator::DONE; start = end, end = cached->next()) {
    visit(start, end);
  }
}

template <typename Predicate>
icu::UnicodeString trimmedWhere(const icu::UnicodeString& text, Predicate strip) {
  int32_t start = 0;
  int32_t end = text.length();
  while (start < end && strip(text.char32At(start))) start = text.moveIndex32(start, 1);
  while (end > start) {
    // Stepping back by code point keeps a surrogate pair together when testing the last scalar.
    const int32_t previous = text.moveIndex32(end, -1);
    if (!strip(text.char32At(previous))) break;
    end = previous;
  }
  return icu::UnicodeString(text, start, end - start);
}

}  // namespace

icu::UnicodeString fromUtf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

icu::UnicodeString nfkd(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status)) return text;
  icu::UnicodeString out = normalizer->normalize(text, status);
  // On any normalization failure the input is returned unchanged, so callers always get a string.
  return U_FAILURE(status) ? text : out;
}

std::vector<icu::UnicodeString> graphemes(const icu::UnicodeString& text) {
  std::vector<icu::UnicodeString> out;
  forEachGrapheme(text, [&](int32_t start, int32_t end) { out.emplace_back(text, start, end - start); });
  return out;
}

std::int64_t graphemeCount(const icu::UnicodeString& text) {
  std::int64_t count = 0;
  // Returns early so empty text never touches the break iterator.
  if (text.isEmpty()) return 0;
  forEachGrapheme(text, [&](int32_t, int32_t) { ++count; });
  return count;
}

std::int64_t scalarCount(const icu::UnicodeString& text) { return text.countChar32(); }

bool isWhitespace(UChar32 c) { return u_isUWhiteSpace(c) != 0; }

icu::UnicodeString trimmed(const icu::UnicodeString& text) { return trimmedWhere(text, isWhitespace); }

icu::UnicodeString trimmedBlanks(const icu::UnicodeString& text) {
  // Only U+0020 and tab count as blanks; line feeds and carriage returns stay.
  return trimmedWhere(text, [](UChar32 c) { return c == 0x20 || c == 0x09; });
}

const icu::RegexPattern* pattern(const char* source) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<icu::RegexPattern>> compiled;
  const std::lock_guard lock(mutex);
  // The cache is keyed by the pattern text. A pattern that fails to compile is stored as null, so
  // it is not recompiled on later calls.
  auto found = compiled.find(source);
  if (found == compiled.end()) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    std::unique_ptr<icu::RegexPattern> made(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(source), 0, parseError, status));
    if (U_FAILURE(status)) made.reset();
    // Entries are never erased, and map nodes keep their addresses, so the returned pointer stays
    // valid for the life of the process.
    found = compiled.emplace(source, std::move(made)).first;
  }
  return found->second.get();
}

std::vector<Match> findAll(const char* source, const icu::UnicodeString& text) {
  std::vector<Match> out;
  const icu::RegexPattern* compiled = pattern(source);
  if (!compiled) return out;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(text, status));
  if (U_FAILURE(status)) return out;
  // Stops at the first ICU error and returns the matches found so far.
  while (matcher->find(status) && U_SUCCESS(status)) {
    out.push_back({matcher->start(status), matcher->end(status)});
  }
  return out;
}

// Example: "\\s+" on "a \n b" has one match at [1, 4), giving "a b".
icu::UnicodeString replaceAll(const char* source, const icu::UnicodeString& text,
                              const icu::UnicodeString& replacement) {
  const std::vector<Match> matches = findAll(source, text);
  if (matches.empty()) return text;
  icu::UnicodeString out;
  int32_t copied = 0;
  for (const Match& match : matches) {
    out.append(text, copied, match.start - copied);
    // The replacement is appended as is, so "$" or "\\" in it have no special meaning.
    out.append(replacement);
    copied = match.end;
  }
  out.append(text, copied, text.length() - copied);
  return out;
}

}  // namespace VoxLattice::supertonic_text
