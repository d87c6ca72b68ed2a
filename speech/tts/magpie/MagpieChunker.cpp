/*
 * Estimates the audio code frames a text needs from its grapheme cluster count, and cuts text so
 * each chunk stays within maxCodesPerChunk. chunk trims the text, splits it into sentences with
 * ICU's locale sentence iterator, and joins short neighbours. Each sentence then passes through
 * splitIfTooLong, which tries clause marks, then one connective cut per oversized clause, then
 * word packing. It stops at the first level where every piece fits. makeChunk attaches the
 * estimate and a pause chosen by the last character. A text with no cut point at any level, such
 * as a long unspaced run of Chinese characters, is returned whole even above the limit.
 */
#include "speech/tts/magpie/MagpieChunker.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>

#include "speech/tts/frontend/TtsText.h"

namespace VoxLattice::MagpieChunker {
namespace {

// Codes per grapheme cluster; 95 English clusters give ceil(2.3 × 95) = ceil(218.5) = 219.
double factor(MagpieLanguage language) {
  switch (language) {
    case MagpieLanguage::vietnamese: return 3.0;
    case MagpieLanguage::mandarin:
    case MagpieLanguage::hindi: return 7.0;
    default: return 2.3;
  }
}

bool fits(std::string_view text, MagpieLanguage language) { return estimatedCodes(text, language) <= maxCodesPerChunk; }

// The "ss=standard" keyword turns on ICU's sentence-break suppressions, so listed abbreviations
// such as "Mr." do not end a sentence.
const char* localeOf(MagpieLanguage language) {
  switch (language) {
    case MagpieLanguage::english: return "en@ss=standard";
    case MagpieLanguage::spanish: return "es@ss=standard";
    case MagpieLanguage::german: return "de@ss=standard";
    case MagpieLanguage::french: return "fr@ss=standard";
    case MagpieLanguage::italian: return "it@ss=standard";
    case MagpieLanguage::vietnamese: return "vi@ss=standard";
    case MagpieLanguage::mandarin: return "zh_Hans@ss=standard";
    case MagpieLanguage::hindi: return "hi@ss=standard";
  }
  // Reached only for a value outside the listed enumerators.
  return "en@ss=standard";
}

// Compared against the last grapheme cluster of a chunk, and includes the ideographic full stop
// and the fullwidth question and exclamation marks.
const std::set<std::string>& sentenceEnds() {
  static const std::set<std::string> set = {"\u3002", "\uFF1F", "\uFF01", ".", "?", "!"};
  return set;
}

const std::set<std::string>& clauseMarks() {
  static const std::set<std::string> set = {",", ";", ":", "\uFF0C", "\uFF1B", "\uFF1A"};
  return set;
}

// The em and en dashes split clauses but are not in clauseMarks, so a chunk ending in one keeps
// the default pause.
const std::set<std::string>& clauseSplitMarks() {
  static const std::set<std::string> set = {",", ";", ":", "\u2014", "\u2013", "\uFF0C", "\uFF1B", "\uFF1A"};
  return set;
}

// The surrounding spaces are matched too, so "sand" never matches " and ". Only English words are
// listed.
constexpr std::string_view kConnectives[] = {" and ",       " but ", " or ",    " because ",  " however ",
                                             " therefore ", " so ",  " while ", " although ", " though "};

// "Is it?" has 6 clusters, giving ceil(13.8) = 14 codes, and ends in "?", giving a 250 ms pause.
MagpieTextChunk makeChunk(const std::string& text, MagpieLanguage language) {
  MagpieTextChunk chunk{text, estimatedCodes(text, language), pauseDefaultMs};
  const auto characters = TtsText::graphemeClusters(text);
  if (!characters.empty()) {
    if (sentenceEnds().contains(characters.back())) {
      chunk.pauseAfterMs = pauseSentenceMs;
    } else if (clauseMarks().contains(characters.back())) {
      chunk.pauseAfterMs = pauseClauseMs;
    }
  }
  return chunk;
}

// merged.back() may already hold several joined sentences, so a run keeps growing while the totals
// allow.
std::vector<std::string> mergeShortSentences(const std::vector<std::string>& sentences, MagpieLanguage language) {
  std::vector<std::string> merged;
  for (const std::string& sentence : sentences) {
    if (!merged.empty()) {
      const int previous = estimatedCodes(merged.back(), language);
      const int current = estimatedCodes(sentence, language);
      const int sum = previous + current;
      // The test adds the two separate estimates without the joining space. Lengths 10 + 80 give
      // 23 + 184 = 207 and merge because 23 < 30. Lengths 35 + 35 give 81 + 81 = 162 ≤ 165 and
      // merge. Lengths 70 + 70 give 322 and stay apart.
      if (sum <= maxCodesPerChunk && (previous < mergeBelowCodes || current < mergeBelowCodes || sum <= 165)) {
        merged.back() += " " + sentence;
        continue;
      }
    }
    merged.push_back(sentence);
  }
  return merged;
}

// Concatenates clusters in the half-open range [from, to).
std::string joined(const std::vector<std::string>& characters, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) out += characters[i];
  return out;
}

// One cut at the connective that leaves the most even halves; the connective begins the
// second piece.
std::vector<std::string> splitOnPhrases(const std::string& text) {
  const std::vector<std::string> characters = TtsText::graphemeClusters(text);
  std::vector<std::string> lowered;
  lowered.reserve(characters.size());
  for (const std::string& character : characters) lowered.push_back(TtsText::lowercased(character));
  const size_t total = characters.size();
  bool found = false;
  size_t bestAt = 0;
  size_t bestImbalance = 0;
  for (const std::string_view phrase : kConnectives) {
    const size_t length = phrase.size();
    size_t i = 0;
    while (i + length <= total) {
      bool match = true;
      // Each connective byte is compared with a whole lowered cluster, so a match needs every
      // cluster in the span to be that single ASCII character.
      for (size_t k = 0; k < length && match; ++k) match = lowered[i + k] == std::string_view(&phrase[k], 1);
      if (!match) {
        ++i;
        continue;
      }
      const size_t before = i;
      // Balance is measured in clusters on each side of the connective, including its spaces.
      const size_t after = total - (i + length);
      const size_t imbalance = before > after ? before - after : after - before;
      // The strict comparison keeps the earliest candidate on a tie, first by kConnectives order,
      // then by position.
      if (!found || imbalance < bestImbalance) {
        found = true;
        bestAt = i;
        bestImbalance = imbalance;
      }
      // Skipping past the match means overlapping occurrences are not considered.
      i += length;
    }
  }
  if (!found) return {text};
  std::vector<std::string> pieces;
  for (const std::string& piece : {TtsText::trimmedWhiteSpace(joined(characters, 0, bestAt)),
                                   TtsText::trimmedWhiteSpace(joined(characters, bestAt + 1, total))}) {
    if (!piece.empty()) pieces.push_back(piece);
  }
  return pieces;
}

std::vector<std::string> splitOnWhitespace(const std::string& text, MagpieLanguage language) {
  const std::vector<std::string> words = TtsText::whiteSpaceSeparatedWords(text);
  if (words.empty()) return {text};
  std::vector<std::string> pieces;
  std::string current;
  int sum = 0;
  for (const std::string& word : words) {
    const auto characters = static_cast<double>(TtsText::graphemeClusters(word).size());
    // The extra cluster stands for the following space, and each word is rounded up on its own. A
    // 9-letter word therefore costs ceil(10 × 2.3) = 23, not 20.7.
    const int cost = static_cast<int>(std::ceil((characters + 1.0) * factor(language)));
    // The non-empty check lets a single word above the limit form its own piece rather than
    // emitting an empty one.
    if (sum + cost > maxCodesPerChunk && !current.empty()) {
      pieces.push_back(TtsText::trimmedWhiteSpace(current));
      current.clear();
      sum = 0;
    }
    if (!current.empty()) current += ' ';
    current += word;
    sum += cost;
  }
  if (const std::string rest = TtsText::trimmedWhiteSpace(current); !rest.empty()) pieces.push_back(rest);
  if (pieces.size() >= 2) {
    // A short tail joins its neighbour when the joined text (with its space) still fits.
    const int last = estimatedCodes(pieces.back(), language);
    // Only the last piece is considered. In the test, "abcde" (12 codes) joins a 9 × 9-letter
    // piece to make 95 clusters, or 219 codes, which fits.
    if (last < mergeBelowCodes && fits(pieces[pieces.size() - 2] + " " + pieces.back(), language)) {
      pieces[pieces.size() - 2] += " " + pieces.back();
      pieces.pop_back();
    }
  }
  return pieces;
}

std::vector<MagpieTextChunk> splitIfTooLong(const std::string& sentence, MagpieLanguage language) {
  auto chunksOf = [&](const std::vector<std::string>& pieces) {
    std::vector<MagpieTextChunk> chunks;
    for (const std::string& piece : pieces) chunks.push_back(makeChunk(piece, language));
    return chunks;
  };
  // A fitting sentence becomes one chunk without any search for cut points.
  if (fits(sentence, language)) return {makeChunk(sentence, language)};

  std::vector<std::string> clauses;
  std::string buffer;
  for (const std::string& character : TtsText::graphemeClusters(sentence)) {
    buffer += character;
    // The mark is appended before the check, so it stays at the end of its own clause.
    if (clauseSplitMarks().contains(character)) {
      if (std::string clause = TtsText::trimmedWhiteSpace(buffer); !clause.empty()) clauses.push_back(clause);
      buffer.clear();
    }
  }
  if (std::string clause = TtsText::trimmedWhiteSpace(buffer); !clause.empty()) clauses.push_back(clause);
  auto allFit = [&](const std::vector<std::string>& pieces) {
    for (const std::string& piece : pieces) {
      if (!fits(piece, language)) return false;
    }
    return true;
  };
  // Each level keeps already fitting pieces as they are and cuts only the oversized ones.
  if (allFit(clauses)) return chunksOf(clauses);

  std::vector<std::string> phrased;
  for (const std::string& clause : clauses) {
    if (fits(clause, language)) {
      phrased.push_back(clause);
    } else {
      for (std::string& piece : splitOnPhrases(clause)) phrased.push_back(std::move(piece));
    }
  }
  if (allFit(phrased)) return chunksOf(phrased);

  std::vector<std::string> worded;
  for (const std::string& piece : phrased) {
    if (fits(piece, language)) {
      worded.push_back(piece);
    } else {
      for (std::string& part : splitOnWhitespace(piece, language)) worded.push_back(std::move(part));
    }
  }
  // Word packing is the last level, so pieces that still exceed the limit are returned as they
  // are.
  return chunksOf(worded);
}

}  // namespace

int estimatedCodes(std::string_view text, MagpieLanguage language) {
  const auto characters = static_cast<double>(TtsText::graphemeClusters(text).size());
  // An empty text gives 0.
  return static_cast<int>(std::ceil(factor(language) * characters));
}

std::vector<std::string> splitSentences(std::string_view text, MagpieLanguage language) {
  const icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> sentences(
      icu::BreakIterator::createSentenceInstance(icu::Locale(localeOf(language)), status));
  std::vector<std::string> out;
  auto keep = [&](int32_t start, int32_t end) {
    std::string piece;
    // The iterator's positions are UTF-16 indexes, so the piece is cut from the UTF-16 string
    // before converting back to UTF-8.
    unicode.tempSubStringBetween(start, end).toUTF8String(piece);
    if (std::string trimmed = TtsText::trimmedWhiteSpace(piece); !trimmed.empty()) out.push_back(trimmed);
  };
  if (U_FAILURE(status) || !sentences) {
    // If the iterator cannot be created, the whole text becomes one sentence, so the function
    // still does not fail.
    keep(0, unicode.length());
    return out;
  }
  sentences->setText(unicode);
  int32_t start = sentences->first();
  // Consecutive boundaries bound each sentence. Trimming in keep drops the whitespace ICU attaches
  // to the end of a sentence.
  for (int32_t end = sentences->next(); end != icu::BreakIterator::DONE; start = end, end = sentences->next()) {
    keep(start, end);
  }
  return out;
}

std::vector<MagpieTextChunk> chunk(std::string_view text, MagpieLanguage language) {
  const std::string trimmed = TtsText::trimmedWhiteSpace(text);
  // Blank input returns here, so no sentence splitting runs on it.
  if (trimmed.empty()) return {};
  std::vector<MagpieTextChunk> chunks;
  for (const std::string& sentence : mergeShortSentences(splitSentences(trimmed, language), language)) {
    for (MagpieTextChunk& piece : splitIfTooLong(sentence, language)) chunks.push_back(std::move(piece));
  }
  return chunks;
}

}  // namespace VoxLattice::MagpieChunker
