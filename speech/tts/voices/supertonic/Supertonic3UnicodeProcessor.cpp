/*
 * Cleans one text chunk and turns it into fixed-length model input. preprocess runs a fixed
 * sequence of rewrites on the NFKD form: emoji removal, symbol replacement, phrase expansion,
 * punctuation spacing, quote dedup, white-space collapse and a final period. It then wraps the
 * result in a language tag. encode checks each language, preprocesses its text, and maps every
 * scalar of the tagged string through the indexer table. It pads with 0 up to the fixed length.
 * mask builds the matching 1.0/0.0 row from the lengths encode records.
 */
#include "speech/tts/voices/supertonic/Supertonic3UnicodeProcessor.h"

#include <algorithm>
#include <cassert>

#include "speech/tts/voices/supertonic/Supertonic3Constants.h"
#include "speech/tts/voices/supertonic/Supertonic3Error.h"
#include "speech/tts/voices/supertonic/internal/SupertonicText.h"

namespace VoxLattice {
namespace {

using icu::UnicodeString;

// Drops scalars in four fixed code point ranges. It runs after NFKD, so it sees decomposed
// scalars, not the raw input.
bool isEmoji(UChar32 c) {
  return (c >= 0x1F300 && c <= 0x1F64F) || (c >= 0x1F680 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF) ||
         (c >= 0x1F1E6 && c <= 0x1F1FF);
}

UnicodeString u(const char* utf8) { return UnicodeString::fromUTF8(utf8); }

// The closing-mark test that decides whether preprocess appends a period.
bool endsWithClosingMark(const UnicodeString& text) {
  static constexpr UChar32 kClosing[] = {0x2E,   0x21,   0x3F,   0x3B,   0x3A,   0x2C,   0x27,   0x22,
                                         0x201C, 0x201D, 0x2018, 0x2019, 0x29,   0x5D,   0x7D,   0x2026,
                                         0x3002, 0x300D, 0x300F, 0x3011, 0x3009, 0x300B, 0x203A, 0xBB};
  if (text.isEmpty()) return false;
  // Stepping back one code point from the end reads a surrogate pair as one scalar rather than its
  // low half.
  const UChar32 last = text.char32At(text.moveIndex32(text.length(), -1));
  return std::find(std::begin(kClosing), std::end(kClosing), last) != std::end(kClosing);
}

}  // namespace

Supertonic3UnicodeProcessor::Supertonic3UnicodeProcessor(std::vector<std::int64_t> indexer)
    : indexer_(std::move(indexer)) {}

std::string Supertonic3UnicodeProcessor::preprocess(std::string_view text, std::string_view lang) {
  const UnicodeString decomposed = supertonic_text::nfkd(supertonic_text::fromUtf8(text));
  UnicodeString value;
  // The loop advances by code point, so a supplementary-plane emoji is seen as one scalar and
  // removed whole.
  for (int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
    const UChar32 c = decomposed.char32At(i);
    if (!isEmoji(c)) value.append(c);
  }

  static const std::pair<const char*, const char*> kReplacements[] = {
      {"\u2013", "-"}, {"\u2011", "-"}, {"\u2014", "-"}, {"_", " "},      {"\u201C", "\""}, {"\u201D", "\""},
      {"\u2018", "'"}, {"\u2019", "'"}, {"\u00B4", "'"}, {"`", "'"},      {"[", " "},       {"]", " "},
      {"|", " "},      {"/", " "},      {"#", " "},      {"\u2192", " "}, {"\u2190", " "},
  };
  // Each findAndReplace replaces every occurrence in one pass. The replacements run in table order
  // before the blank handling, so a "_" or "/" turned into a space is later collapsed with its
  // neighbours.
  for (const auto& [from, to] : kReplacements) value.findAndReplace(u(from), u(to));
  for (const char* removed : {"\u2665", "\u2606", "\u2661", "\u00A9", "\\"})
    value.findAndReplace(u(removed), UnicodeString());
  // "@" becomes " at " with blanks on both sides. The collapse step below reduces doubled blanks
  // to one, so "me @home" becomes "me at home".
  value.findAndReplace(u("@"), u(" at "));
  value.findAndReplace(u("e.g.,"), u("for example, "));
  value.findAndReplace(u("i.e.,"), u("that is, "));
  // spaced + 1 is the same pattern without its leading blank, so " ," becomes ",". Only one blank
  // is removed per occurrence: "x  ," keeps one blank before the comma. These run after the
  // "e.g.," and "i.e.," expansions, so the comma those leave behind is cleaned too.
  for (const char* spaced : {" ,", " .", " !", " ?", " ;", " :", " '"}) {
    value.findAndReplace(u(spaced), u(spaced + 1));
  }
  // Runs of a doubled mark shrink by repeated passes: three quotes become two on the first pass
  // and one on the second.
  for (const char* doubled : {"\"\"", "''", "``"}) {
    const UnicodeString pair = u(doubled);
    const UnicodeString single(pair, 0, 1);
    while (value.indexOf(pair) >= 0) value.findAndReplace(pair, single);
  }
  // Collapsing happens after all replacements, so blanks they introduced end up single. Trimming
  // then removes any blank left at either end.
  value = supertonic_text::replaceAll("\\s+", value, u(" "));
  value = supertonic_text::trimmed(value);
  // An empty result gets no period, so text that was all emoji yields just the bare tag pair.
  if (!value.isEmpty() && !endsWithClosingMark(value)) value.append(static_cast<UChar>('.'));

  const std::string tag(lang);
  // The language tag is not checked here; encode validates it before calling this.
  return "<" + tag + ">" + supertonic_text::toUtf8(value) + "</" + tag + ">";
}

Supertonic3UnicodeProcessor::Encoded Supertonic3UnicodeProcessor::encode(
    const std::vector<std::string>& texts, const std::vector<std::string>& languages) const {
  assert(texts.size() == languages.size() && "Supertonic3UnicodeProcessor::encode: one language per text");
  // In builds without asserts, extra entries of the longer list are ignored.
  const size_t count = std::min(texts.size(), languages.size());
  constexpr std::int64_t kLength = Supertonic3Constants::textTFixed;
  Encoded out;
  std::vector<std::int64_t> lengths;
  for (size_t t = 0; t < count; ++t) {
    // Validation happens per text inside the loop. The first unsupported code throws, and the work
    // on earlier texts is discarded.
    if (!Supertonic3Constants::isAvailableLanguage(languages[t])) {
      throw Supertonic3Error::unsupportedLanguage(languages[t]);
    }
    const UnicodeString processed = supertonic_text::fromUtf8(preprocess(texts[t], languages[t]));
    if (processed.isEmpty()) throw Supertonic3Error::emptyText();
    std::vector<std::int64_t> ids(kLength, 0);
    std::int64_t length = 0;
    // Positions count scalars, not UTF-16 units, and include the tag characters. "Hi" in "en"
    // becomes "<en>Hi.</en>": 12 ids, then 0 up to kLength. Anything past kLength is dropped.
    for (int32_t i = 0; i < processed.length() && length < kLength; i = processed.moveIndex32(i, 1)) {
      const auto scalar = static_cast<std::uint32_t>(processed.char32At(i));
      // A scalar outside the table gets -1, distinct from the padding id 0.
      ids[static_cast<size_t>(length++)] = scalar < indexer_.size() ? indexer_[scalar] : -1;
    }
    out.ids.push_back(std::move(ids));
    lengths.push_back(length);
  }
  // The lengths hold the count of encoded scalars, so every mask row has exactly as many 1.0
  // entries as real ids.
  out.mask = mask(lengths, kLength);
  return out;
}

std::vector<std::vector<std::vector<float>>> Supertonic3UnicodeProcessor::mask(const std::vector<std::int64_t>& lengths,
                                                                               std::int64_t maxLen) {
  std::vector<std::vector<std::vector<float>>> rows;
  rows.reserve(lengths.size());
  // A negative maxLen gives zero-width rows rather than a huge size_t.
  const auto width = static_cast<size_t>(std::max<std::int64_t>(maxLen, 0));
  for (const std::int64_t length : lengths) {
    assert(length >= 0 && "Supertonic3UnicodeProcessor::mask: negative length");
    std::vector<float> row(width, 0.0f);
    // Example with width 4: length 2 fills two entries, length 9 fills all four, length 0 fills
    // none.
    const auto filled = static_cast<size_t>(std::clamp<std::int64_t>(length, 0, static_cast<std::int64_t>(width)));
    std::fill(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(filled), 1.0f);
    // Each row is wrapped in its own one-element vector, giving the shape [texts][1][width].
    rows.push_back({std::move(row)});
  }
  return rows;
}

}  // namespace VoxLattice
