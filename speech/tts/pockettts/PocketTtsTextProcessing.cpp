/*
 * Splits and normalises PocketTTS text as UTF-32 code points: input is decoded from UTF-8,
 * processed as std::u32string and encoded back. chunkTextWithMetadata trims the text and unifies
 * quotes. Only when the whole text exceeds the token budget does it cut it into sentences, break
 * any oversized sentence at clause marks and then at word gaps, flag the later parts of a cut
 * sentence, and pack neighbouring pieces with the same flag back together while they fit. Every
 * budget decision re-encodes the candidate text with the given tokenizer. normalizeText prepares
 * one chunk for speech. ICU supplies the case mapping and the white-space regex.
 */
#include "speech/tts/pockettts/PocketTtsTextProcessing.h"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <memory>

#include "speech/tts/pockettts/PocketTtsConstants.h"
#include "speech/tts/pockettts/internal/UnicodeText.h"

namespace VoxLattice {
namespace {

using internal::isHorizontalSpace;
using internal::isWhiteSpace;
using internal::scalars;
using internal::utf8;

// Abbreviations are matched in lower case against the word before a dot, and a match keeps the
// sentence going.
constexpr std::array<std::string_view, 35> kAbbreviations = {
    "dr",  "mr",   "mrs",  "ms",   "prof", "sr",     "jr",   "st",  "vs",  "etc", "inc", "ltd",
    "co",  "corp", "dept", "univ", "govt", "approx", "avg",  "est", "gen", "gov", "hon", "sgt",
    "cpl", "pvt",  "capt", "lt",   "col",  "maj",    "cmdr", "adm", "rev", "sen", "rep"};

// For french24L this list is used instead of the English one, not alongside it, so "mme" stops a
// cut only in French.
constexpr std::array<std::string_view, 37> kFrenchAbbreviations = {
    "m",   "mm",  "mme",  "mmes", "mlle", "mlles", "mtre", "mtres", "dr",  "drs", "pr",   "prs", "me",
    "mes", "st",  "ste",  "sts",  "stes", "etc",   "cf",   "ibid",  "op",  "cit", "ndlr", "nb",  "p",
    "pp",  "vol", "chap", "tome", "fig",  "av",    "bd",   "bld",   "rte", "no",  "nos"};

// Drops matching characters from both ends; a text made only of them becomes empty.
template <typename Predicate>
std::u32string trim(const std::u32string& text, Predicate drop) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && drop(text[begin])) ++begin;
  while (end > begin && drop(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::u32string trimHorizontal(const std::u32string& text) { return trim(text, isHorizontalSpace); }
std::u32string trimWhite(const std::u32string& text) { return trim(text, isWhiteSpace); }

std::u32string toU32(std::string_view text) {
  const std::vector<char32_t> chars = scalars(text);
  return std::u32string(chars.begin(), chars.end());
}

// Only U+0020 separates words. Runs of spaces give no empty words, and tabs or line breaks stay
// inside a word, so "a  b" gives {"a", "b"}.
std::vector<std::u32string> splitAtSpaces(const std::u32string& text) {
  std::vector<std::u32string> parts;
  std::u32string current;
  for (const char32_t c : text) {
    if (c == U' ') {
      if (!current.empty()) parts.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

// Joins with exactly one space, so rejoined words lose any extra spacing.
std::u32string joinWithSpaces(const std::vector<std::u32string>& words) {
  std::u32string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += U' ';
    out += words[i];
  }
  return out;
}

// Curly single and double quotes become ASCII in every language. Guillemets and the no-break and
// narrow no-break spaces are replaced only for french24L.
std::u32string unifyQuotes(std::u32string text, PocketTtsLanguage language) {
  const bool french = language == PocketTtsLanguage::french24L;
  for (char32_t& c : text) {
    if (c == 0x2018 || c == 0x2019) {
      c = U'\'';
    } else if (c == 0x201C || c == 0x201D) {
      c = U'"';
    } else if (french && (c == 0xAB || c == 0xBB)) {
      c = U'"';
    } else if (french && (c == 0xA0 || c == 0x202F)) {
      c = U' ';
    }
  }
  return text;
}

// Root-locale lower case, returned as UTF-8 so it can be compared with the abbreviation tables.
std::string lower(const std::u32string& text) {
  icu::UnicodeString value = icu::UnicodeString::fromUTF8(utf8(text));
  value.toLower(icu::Locale::getRoot());
  std::string out;
  value.toUTF8String(out);
  return out;
}

// The upper case of one code point can be several code points, e.g. ß becomes "SS", so a string is
// returned.
std::u32string upper(char32_t c) {
  icu::UnicodeString value(static_cast<UChar32>(c));
  value.toUpper(icu::Locale::getRoot());
  std::string out;
  value.toUTF8String(out);
  return toU32(out);
}

bool isAbbreviation(const std::string& word, PocketTtsLanguage language) {
  if (language == PocketTtsLanguage::french24L) {
    return std::find(kFrenchAbbreviations.begin(), kFrenchAbbreviations.end(), word) != kFrenchAbbreviations.end();
  }
  return std::find(kAbbreviations.begin(), kAbbreviations.end(), word) != kAbbreviations.end();
}

// An empty text counts as zero tokens without calling the tokenizer.
std::size_t tokenCount(const std::u32string& text, const SentencePieceTokenizer& tokenizer) {
  return text.empty() ? 0 : tokenizer.encode(utf8(text)).size();
}

bool exceeds(const std::u32string& text, const SentencePieceTokenizer& tokenizer, int maxTokens) {
  // The cast makes the int operand convert to long long rather than size_t, so a negative
  // maxTokens compares by value instead of wrapping.
  return static_cast<long long>(tokenCount(text, tokenizer)) > maxTokens;
}

// Appends the piece trimmed of horizontal white space when something is left.
void closePiece(std::u32string& piece, std::vector<std::u32string>& out) {
  // The piece is cleared even when nothing is kept, so the next piece always starts empty.
  std::u32string trimmed = trimHorizontal(piece);
  if (!trimmed.empty()) out.push_back(std::move(trimmed));
  piece.clear();
}

std::vector<std::u32string> sentencesOf(const std::u32string& text, PocketTtsLanguage language) {
  std::vector<std::u32string> out;
  std::u32string piece;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    piece += c;
    // '!' and '?' always end a sentence.
    if (c == U'!' || c == U'?') {
      closePiece(piece, out);
    } else if (c == U'.') {
      // The words before the dot decide whether it ends a sentence. A lone dot leaves last empty
      // and does end one, so "Wait..." gives "Wait.", "." and ".".
      std::u32string rest = trimHorizontal(piece);
      rest.pop_back();  // the dot
      const std::vector<std::u32string> words = splitAtSpaces(rest);
      const std::u32string last = words.empty() ? rest : words.back();
      // A known abbreviation keeps the piece open, so "Dr. Smith" stays together.
      if (isAbbreviation(lower(last), language)) continue;
      // A single upper-case letter is treated as an initial, as in "J. K."; a lower-case "e." is
      // cut.
      if (last.size() == 1 && internal::isUppercase(last[0])) continue;
      // A digit right after the dot marks a decimal such as 3.14. Only the next code point is
      // checked, so "3. 14" is cut.
      if (i + 1 < text.size() && internal::isNumeric(text[i + 1])) continue;
      closePiece(piece, out);
    }
  }
  // Text after the last sentence mark becomes a piece of its own.
  closePiece(piece, out);
  return out;
}

std::vector<std::u32string> clausesOf(const std::u32string& text) {
  std::vector<std::u32string> out;
  std::u32string piece;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    piece += c;
    // ';' and ':' always close a clause, even inside a time such as 10:30.
    if (c == U';' || c == U':') {
      closePiece(piece, out);
    } else if (c == U',') {
      // A comma between two digits, as in 1,000, is kept inside the clause; a comma at either end
      // of the text always closes one.
      const bool betweenNumbers =
          i > 0 && i + 1 < text.size() && internal::isNumeric(text[i - 1]) && internal::isNumeric(text[i + 1]);
      if (!betweenNumbers) closePiece(piece, out);
    }
  }
  closePiece(piece, out);
  return out;
}

std::vector<std::u32string> wordPiecesOf(const std::u32string& text, const SentencePieceTokenizer& tokenizer,
                                         int maxTokens) {
  // With fewer than two words there is no gap to cut at, so the text is returned whole even when
  // it is over the budget.
  const std::vector<std::u32string> words = splitAtSpaces(text);
  if (words.size() < 2) return {text};
  std::vector<std::vector<std::u32string>> pieces;
  std::vector<std::u32string> current;
  // Words are packed greedily: a word joins the current piece only if the joined text stays within
  // budget. A word alone always starts a piece, even one longer than the budget.
  for (const std::u32string& word : words) {
    if (!current.empty()) {
      std::vector<std::u32string> candidate = current;
      candidate.push_back(word);
      if (exceeds(joinWithSpaces(candidate), tokenizer, maxTokens)) {
        pieces.push_back(std::move(current));
        current = {word};
        continue;
      }
    }
    current.push_back(word);
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  // A lone last word takes the last word of the piece before it when that piece has more than one.
  // For example, "a b c d e" at 4 tokens goes from "a b", "c d", "e" to "a b", "c", "d e".
  if (pieces.size() >= 2 && pieces.back().size() == 1 && pieces[pieces.size() - 2].size() > 1) {
    std::vector<std::u32string>& before = pieces[pieces.size() - 2];
    pieces.back().insert(pieces.back().begin(), before.back());
    before.pop_back();
  }
  std::vector<std::u32string> out;
  for (const auto& piece : pieces) out.push_back(joinWithSpaces(piece));
  return out;
}

std::vector<std::u32string> oversizedPiecesOf(const std::u32string& sentence, const SentencePieceTokenizer& tokenizer,
                                              int maxTokens) {
  std::vector<std::u32string> out;
  std::u32string current;
  // Clauses are packed with a space between them while they fit. With a tokenizer counting n + 1
  // tokens for n characters and a budget of 17, "one two, three four," is 21 tokens, so "one two,"
  // is emitted and "three four, five" (17 tokens) fits.
  for (const std::u32string& clause : clausesOf(sentence)) {
    const std::u32string candidate = current.empty() ? clause : current + U" " + clause;
    if (exceeds(candidate, tokenizer, maxTokens)) {
      // The packed text is emitted before the new clause is handled, so the text keeps its order.
      if (!current.empty()) out.push_back(current);
      if (exceeds(clause, tokenizer, maxTokens)) {
        // An oversized clause is emitted as word pieces, and the next clause starts a fresh piece
        // rather than joining its tail.
        for (std::u32string& piece : wordPiecesOf(clause, tokenizer, maxTokens)) out.push_back(std::move(piece));
        current.clear();
      } else {
        current = clause;
      }
    } else {
      current = candidate;
    }
  }
  if (!current.empty()) out.push_back(current);
  // If nothing was emitted, for instance because no clause survived trimming, the sentence is
  // returned unchanged.
  if (out.empty()) out.push_back(sentence);
  return out;
}

std::vector<std::string> toUtf8(const std::vector<std::u32string>& pieces) {
  std::vector<std::string> out;
  out.reserve(pieces.size());
  for (const auto& piece : pieces) out.push_back(utf8(piece));
  return out;
}

// Runs of ICU's \s (tabs, line breaks, form feeds, Unicode separators) become one space.
std::u32string collapseWhiteSpace(const std::u32string& text) {
  UErrorCode status = U_ZERO_ERROR;
  // Compiled once, on the first call. If compiling fails the pointer stays null and every call
  // returns its input unchanged.
  static const std::unique_ptr<icu::RegexPattern> pattern = [] {
    UErrorCode compileStatus = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8("\\s+"), 0, compileStatus));
    return U_SUCCESS(compileStatus) ? std::move(compiled) : nullptr;
  }();
  if (!pattern) return text;
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(utf8(text));
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
  // On any ICU error the text is returned as it was, never partly replaced.
  if (U_FAILURE(status)) return text;
  const icu::UnicodeString replaced = matcher->replaceAll(icu::UnicodeString(u" "), status);
  if (U_FAILURE(status)) return text;
  std::string out;
  replaced.toUTF8String(out);
  return toU32(out);
}

}  // namespace

std::vector<std::string> PocketTtsTextProcessing::splitSentences(std::string_view text, PocketTtsLanguage language) {
  return toUtf8(sentencesOf(toU32(text), language));
}

std::vector<std::string> PocketTtsTextProcessing::splitOversizedSentence(std::string_view text,
                                                                         const SentencePieceTokenizer& tokenizer,
                                                                         int maxTokens) {
  return toUtf8(oversizedPiecesOf(toU32(text), tokenizer, maxTokens));
}

std::vector<std::string> PocketTtsTextProcessing::splitAtClauseBoundaries(std::string_view text) {
  return toUtf8(clausesOf(toU32(text)));
}

std::vector<std::string> PocketTtsTextProcessing::splitAtWordBoundaries(std::string_view text,
                                                                        const SentencePieceTokenizer& tokenizer,
                                                                        int maxTokens) {
  return toUtf8(wordPiecesOf(toU32(text), tokenizer, maxTokens));
}

std::vector<PocketTtsTextProcessing::TextChunk> PocketTtsTextProcessing::chunkTextWithMetadata(
    std::string_view text, const SentencePieceTokenizer& tokenizer, int maxTokens, PocketTtsLanguage language) {
  // Both ends are trimmed of white space and quotes are unified before counting, so every chunk is
  // built from cleaned text; inner white space is not collapsed here.
  const std::u32string cleaned = unifyQuotes(trimWhite(toU32(text)), language);
  // A text within budget, including an empty one, comes back as one unflagged chunk without any
  // sentence splitting.
  if (!exceeds(cleaned, tokenizer, maxTokens)) return {{utf8(cleaned), false}};

  struct Piece {
    std::u32string text;
    bool isMidSentence;
  };
  std::vector<Piece> pieces;
  for (const std::u32string& sentence : sentencesOf(cleaned, language)) {
    if (exceeds(sentence, tokenizer, maxTokens)) {
      const std::vector<std::u32string> parts = oversizedPiecesOf(sentence, tokenizer, maxTokens);
      // Only the parts after the first one of a cut sentence are flagged mid-sentence; the first
      // part keeps its sentence start.
      for (std::size_t i = 0; i < parts.size(); ++i) pieces.push_back({parts[i], i > 0});
    } else {
      pieces.push_back({sentence, false});
    }
  }
  // If splitting yields nothing, the cleaned text is returned as one chunk, so the result is never
  // empty.
  if (pieces.empty()) return {{utf8(cleaned), false}};

  std::vector<TextChunk> chunks;
  Piece current = pieces.front();
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const Piece& piece = pieces[i];
    // Neighbours join only when their flags match and the joined text, with a space between, fits;
    // a flagged part never joins an unflagged one. This is how "Wait.", "." and "." can pack back
    // into "Wait. . .".
    if (piece.isMidSentence == current.isMidSentence) {
      std::u32string joined = current.text + U" " + piece.text;
      if (!exceeds(joined, tokenizer, maxTokens)) {
        current.text = std::move(joined);
        continue;
      }
    }
    chunks.push_back({utf8(current.text), current.isMidSentence});
    current = piece;
  }
  chunks.push_back({utf8(current.text), current.isMidSentence});
  return chunks;
}

PocketTtsTextProcessing::NormalizedText PocketTtsTextProcessing::normalizeText(std::string_view text,
                                                                               bool isMidSentence,
                                                                               PocketTtsLanguage language) {
  // Trimmed, quotes unified (French also turns no-break spaces into spaces), and every run of ICU
  // white space collapsed to one space.
  std::u32string out = collapseWhiteSpace(unifyQuotes(trimWhite(toU32(text)), language));
  if (!isMidSentence) {
    while (!out.empty() && (out.back() == U',' || out.back() == U';' || out.back() == U':')) out.pop_back();
    // Removing a mark can expose a trailing space, which is trimmed here before the end mark is
    // checked.
    out = trimHorizontal(out);
    // Only a first code point that is alphabetic is upper-cased, and upper may lengthen it, as ß
    // becomes "SS".
    if (!out.empty() && internal::isAlphabetic(out.front())) out = upper(out.front()) + out.substr(1);
    if (!out.empty() && out.back() != U'.' && out.back() != U'!' && out.back() != U'?') out += U'.';
  }
  // Words are counted at single spaces after collapsing; an empty text has zero words.
  const std::size_t words = splitAtSpaces(out).size();
  // Mid-sentence text is never padded, whatever its length.
  if (isMidSentence || words >= static_cast<std::size_t>(PocketTtsConstants::shortTextWordThreshold)) {
    return {utf8(out), PocketTtsConstants::longTextExtraFrames};
  }
  // Short text gets eight leading spaces and shortTextPadFrames, so an empty text becomes just the
  // eight spaces.
  return {"        " + utf8(out), PocketTtsConstants::shortTextPadFrames};
}

}  // namespace VoxLattice
