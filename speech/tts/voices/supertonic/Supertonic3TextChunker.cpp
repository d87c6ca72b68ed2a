/*
 * Cuts text top-down: paragraphs split at blank lines stay whole when they fit maxLen graphemes,
 * else their sentences are packed; a sentence over the limit is packed by comma parts, and a comma
 * part over the limit by words. Each level joins pieces greedily with a Packer that emits a chunk
 * before the next piece would overflow it, and flushes before handing an over-long piece down so
 * chunks stay in text order. fitToEncoder works apart from this, packing words or graphemes while
 * the preprocessed text stays within the encoder's fixed scalar count.
 */
#include "speech/tts/voices/supertonic/Supertonic3TextChunker.h"

#include <array>

#include "speech/tts/voices/supertonic/Supertonic3Constants.h"
#include "speech/tts/voices/supertonic/Supertonic3UnicodeProcessor.h"
#include "speech/tts/voices/supertonic/internal/SupertonicText.h"

namespace VoxLattice {
namespace {

using icu::UnicodeString;
namespace text = supertonic_text;

// A candidate sentence ending with one of these, its period included, is not split there; the test
// is case-sensitive and looks only at the end.
constexpr std::array<const char*, 21> kAbbreviations = {
    "Dr.",   "Mr.",  "Mrs.", "Ms.", "Prof.", "Sr.",  "Jr.", "St.",  "Ave.", "Rd.",   "Blvd.",
    "Dept.", "Inc.", "Ltd.", "Co.", "Corp.", "etc.", "vs.", "i.e.", "e.g.", "Ph.D.",
};

// A Latin sentence end needs white space after it; an ideographic one takes any closing
// brackets and white space that follow.
constexpr const char* kSentenceEnd = "([.!?])\\s+|[。！？][」』）】〉》]*\\s*";

// Builds one pending chunk; accumulatorLength is the sum of the pieces' lengths as the caller
// measured them plus the joiners' code point counts.
struct Packer {
  std::vector<std::string>& chunks;
  int maxLen;
  UnicodeString accumulator;
  std::int64_t accumulatorLength = 0;

  void flush() {
    // The chunk is trimmed and an all-blank one is dropped, so flushing an empty packer adds
    // nothing.
    const UnicodeString value = text::trimmed(accumulator);
    if (!value.isEmpty()) chunks.push_back(text::toUtf8(value));
    accumulator.remove();
    accumulatorLength = 0;
  }

  // Flushes first when the piece and its joiner would overflow the chunk.
  void add(const UnicodeString& piece, std::int64_t pieceLength, const UnicodeString& joiner) {
    const std::int64_t joinerLength = joiner.countChar32();
    // Example with maxLen 13: "Aa aa." (6) plus a blank plus "Bb bb." (6) is exactly 13 and fits;
    // adding "Cc cc." would reach 20 and flushes first. A piece longer than maxLen still goes in,
    // alone, after the flush.
    if (accumulatorLength + pieceLength + joinerLength > maxLen) flush();
    if (accumulator.isEmpty()) {
      accumulator = piece;
      accumulatorLength = pieceLength;
    } else {
      accumulator.append(joiner).append(piece);
      accumulatorLength += joinerLength + pieceLength;
    }
  }
};

// Splits at white space and rejoins with single blanks, so runs of white space or line breaks
// inside the part become one space.
void packWords(const UnicodeString& part, std::vector<std::string>& chunks, int maxLen) {
  Packer packer{chunks, maxLen, {}, 0};
  int32_t start = -1;
  // Steps by code point inside the text and by one past its end, so the position equal to the
  // length is visited once as a boundary that closes the last word.
  for (int32_t i = 0; i <= part.length(); i = i < part.length() ? part.moveIndex32(i, 1) : i + 1) {
    const bool boundary = i == part.length() || text::isWhitespace(part.char32At(i));
    if (!boundary && start < 0) start = i;
    if (boundary && start >= 0) {
      const UnicodeString word(part, start, i - start);
      packer.add(word, text::graphemeCount(word), UnicodeString(u' '));
      start = -1;
    }
  }
  packer.flush();
}

void packCommas(const UnicodeString& sentence, std::vector<std::string>& chunks, int maxLen) {
  Packer packer{chunks, maxLen, {}, 0};
  // Each part with the joiner that puts it back after the one before: ", " for a comma
  // (its blank was trimmed away), the ideographic mark itself otherwise.
  UnicodeString joiner = UNICODE_STRING_SIMPLE(", ");
  int32_t start = 0;
  for (int32_t i = 0; i <= sentence.length(); ++i) {
    const UChar c = i < sentence.length() ? sentence.charAt(i) : 0;
    const bool end = i == sentence.length();
    if (!end && c != u',' && c != u'、' && c != u'，') continue;
    // The separator is left out of the part and comes back as the next part's joiner; a separator
    // where the packer flushes is dropped, so "part、part、part、part。" at maxLen 90 ends its first
    // chunk without a mark.
    const UnicodeString part = text::trimmed(UnicodeString(sentence, start, i - start));
    if (!part.isEmpty()) {
      const std::int64_t length = text::graphemeCount(part);
      if (length > maxLen) {
        packer.flush();
        packWords(part, chunks, maxLen);
      } else {
        packer.add(part, length, joiner);
      }
    }
    if (!end) joiner = c == u',' ? UNICODE_STRING_SIMPLE(", ") : UnicodeString(c);
    start = i + 1;
  }
  packer.flush();
}

// Compares only the last UTF-16 unit, which works because every mark listed is a single unit.
bool endsIdeographic(const UnicodeString& text) {
  if (text.isEmpty()) return false;
  const UChar last = text.charAt(text.length() - 1);
  return UnicodeString::fromUTF8("。！？」』）】〉》").indexOf(last) >= 0;
}

std::vector<UnicodeString> sentences(const UnicodeString& paragraph) {
  std::vector<UnicodeString> out;
  int32_t start = 0;
  // The text since the last cut plus the end mark at the match start is tested against the
  // abbreviations; on a hit the match is skipped and start stays, so the sentence runs on. In "Dr.
  // Smith arrived. He sat down." the match after "Dr." is skipped, the one after "arrived." cuts,
  // and the last sentence, with no white space after its period, is taken as the remainder.
  for (const text::Match& match : text::findAll(kSentenceEnd, paragraph)) {
    UnicodeString candidate = text::trimmedBlanks(UnicodeString(paragraph, start, match.start - start));
    candidate.append(paragraph.char32At(match.start));
    bool abbreviation = false;
    for (const char* known : kAbbreviations) {
      abbreviation = abbreviation || candidate.endsWith(UnicodeString::fromUTF8(known));
    }
    if (abbreviation) continue;
    // The sentence reaches the match end, trailing white space included; packSentences trims it.
    out.emplace_back(paragraph, start, match.end - start);
    start = match.end;
  }
  if (start < paragraph.length()) out.emplace_back(paragraph, start, paragraph.length() - start);
  // Only an empty paragraph gets here, returned as its single element.
  if (out.empty()) out.push_back(paragraph);
  return out;
}

void packSentences(const UnicodeString& paragraph, std::vector<std::string>& chunks, int maxLen) {
  Packer packer{chunks, maxLen, {}, 0};
  for (const UnicodeString& raw : sentences(paragraph)) {
    const UnicodeString sentence = text::trimmed(raw);
    if (sentence.isEmpty()) continue;
    const std::int64_t length = text::graphemeCount(sentence);
    // Flushing before handing the over-long sentence to packCommas keeps earlier sentences ahead
    // of its pieces.
    if (length > maxLen) {
      packer.flush();
      packCommas(sentence, chunks, maxLen);
    } else {
      // Ideographic sentences follow each other without a blank.
      packer.add(sentence, length, endsIdeographic(packer.accumulator) ? UnicodeString() : UnicodeString(u' '));
    }
  }
  packer.flush();
}

bool fitsEncoder(const UnicodeString& piece, std::string_view lang) {
  // Measured after preprocess, which can add tags and expand characters, so the count is what the
  // encoder actually receives.
  const std::string processed = Supertonic3UnicodeProcessor::preprocess(text::toUtf8(piece), lang);
  return text::scalarCount(text::fromUtf8(processed)) <= Supertonic3Constants::textTFixed;
}

}  // namespace

std::vector<std::string> Supertonic3TextChunker::chunk(std::string_view input, int maxLen) {
  std::vector<std::string> chunks;
  const UnicodeString whole = text::trimmed(text::fromUtf8(input));
  if (whole.isEmpty()) return chunks;
  int32_t start = 0;
  // A break is a newline, optional white space and another newline; a single newline stays inside
  // a paragraph. The sentinel break at the end sends the last paragraph through the same loop.
  std::vector<text::Match> breaks = text::findAll("\\n\\s*\\n", whole);
  breaks.push_back({whole.length(), whole.length()});
  for (const text::Match& paragraphBreak : breaks) {
    const UnicodeString paragraph = text::trimmed(UnicodeString(whole, start, paragraphBreak.start - start));
    start = paragraphBreak.end;
    if (paragraph.isEmpty()) continue;
    // A paragraph that fits is kept verbatim, inner line breaks included.
    if (text::graphemeCount(paragraph) <= maxLen) {
      chunks.push_back(text::toUtf8(paragraph));
    } else {
      packSentences(paragraph, chunks, maxLen);
    }
  }
  return chunks;
}

std::vector<std::string> Supertonic3TextChunker::fitToEncoder(std::string_view chunk, std::string_view lang) {
  const UnicodeString whole = text::fromUtf8(chunk);
  // A chunk that already fits comes back unchanged, its original white space included.
  if (fitsEncoder(whole, lang)) return {std::string(chunk)};
  std::vector<std::string> pieces;
  UnicodeString current;
  const auto emit = [&] {
    if (!current.isEmpty()) pieces.push_back(text::toUtf8(current));
    current.remove();
  };
  int32_t start = -1;
  for (int32_t i = 0; i <= whole.length(); i = i < whole.length() ? whole.moveIndex32(i, 1) : i + 1) {
    const bool boundary = i == whole.length() || text::isWhitespace(whole.char32At(i));
    if (!boundary && start < 0) start = i;
    if (!boundary || start < 0) continue;
    const UnicodeString word(whole, start, i - start);
    start = -1;
    // Each word is tried appended to the current piece after one blank, preprocessing the whole
    // candidate on every try.
    UnicodeString candidate = current;
    if (!candidate.isEmpty()) candidate.append(u' ');
    candidate.append(word);
    if (fitsEncoder(candidate, lang)) {
      current = candidate;
      continue;
    }
    emit();
    if (fitsEncoder(word, lang)) {
      current = word;
      continue;
    }
    // A word that alone is too long: cut it between characters.
    for (const UnicodeString& character : text::graphemes(word)) {
      UnicodeString longer = current;
      longer.append(character);
      // The first grapheme of an empty piece is taken even if it alone does not fit, so every
      // grapheme lands in some piece.
      if (!current.isEmpty() && !fitsEncoder(longer, lang)) {
        emit();
        longer = character;
      }
      // The word's last part stays current, so the next word may still join it after a blank.
      current = longer;
    }
  }
  emit();
  return pieces;
}

}  // namespace VoxLattice
