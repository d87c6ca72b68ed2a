#pragma once
// ICU helpers of the Supertonic text code. Public functions take and give UTF-8.

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace VoxLattice::supertonic_text {

icu::UnicodeString fromUtf8(std::string_view text);
std::string toUtf8(const icu::UnicodeString& text);

// Compatibility decomposition (NFKD).
icu::UnicodeString nfkd(const icu::UnicodeString& text);
// User-perceived characters (extended grapheme clusters).
std::vector<icu::UnicodeString> graphemes(const icu::UnicodeString& text);
std::int64_t graphemeCount(const icu::UnicodeString& text);
std::int64_t scalarCount(const icu::UnicodeString& text);

bool isWhitespace(UChar32 c);  // Unicode White_Space: blanks and line breaks
// Without white space and line breaks at either end.
icu::UnicodeString trimmed(const icu::UnicodeString& text);
// Without blanks (U+0020) and tabs at either end; line breaks stay.
icu::UnicodeString trimmedBlanks(const icu::UnicodeString& text);

// A compiled pattern that lives as long as the process (patterns are constants of this
// code; an immutable compiled pattern may be shared by threads). Null when the pattern
// does not compile.
const icu::RegexPattern* pattern(const char* source);

// Every match of the pattern replaced by `replacement` (literal text); the text
// unchanged when the pattern did not compile.
icu::UnicodeString replaceAll(const char* source, const icu::UnicodeString& text,
                              const icu::UnicodeString& replacement);

struct Match {
  int32_t start = 0;  // UTF-16 offsets
  int32_t end = 0;
};
// All non-overlapping matches, left to right; none when the pattern did not compile.
std::vector<Match> findAll(const char* source, const icu::UnicodeString& text);

}  // namespace VoxLattice::supertonic_text
