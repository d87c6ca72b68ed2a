/*
 * Replaces the recognized SSML elements in a working copy, from the last to the first, logging
 * each one's input start and length change. It then maps each phoneme element's start into the
 * final text to count the words before it. Words are runs of grapheme clusters that are letters,
 * numbers, listed apostrophes or emoji.
 */
#include "speech/tts/frontend/ssml/SSMLProcessor.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "speech/tts/frontend/TtsText.h"
#include "speech/tts/frontend/ssml/SSMLTagParser.h"
#include "speech/tts/frontend/ssml/SayAsInterpreter.h"
#include "speech/tts/frontend/ssml/internal/SsmlText.h"

namespace VoxLattice {
namespace {

// Apostrophes that belong to a word: ' ʼ ‛ ‵ ′
constexpr std::array<std::int32_t, 5> kWordApostrophes = {0x0027, 0x02BC, 0x201B, 0x2035, 0x2032};

// The apostrophe test looks only at the cluster's first scalar.
bool isWordCharacter(std::string_view character) {
  const std::int32_t first = internal::firstScalar(character);
  return internal::isLetter(character) || internal::isNumber(character) ||
         std::find(kWordApostrophes.begin(), kWordApostrophes.end(), first) != kWordApostrophes.end() ||
         internal::isEmojiCharacter(character);
}

// A replacement made in the working text: where it started in the input, and by how
// many bytes it changed the length.
struct Replacement {
  std::size_t begin;
  std::ptrdiff_t delta;
};

struct PendingOverride {
  std::size_t begin;  // in the input
  TtsPhoneticOverride value;
};

}  // namespace

SSMLProcessingResult SSMLProcessor::process(std::string_view input) {
  if (input.find('<') == std::string_view::npos) return {std::string(input), {}};

  std::string working(input);
  std::vector<Replacement> replacements;
  std::vector<PendingOverride> pending;
  // Tags come last-first, so replacing one never moves those still to do.
  std::size_t doneFrom = std::numeric_limits<std::size_t>::max();
  for (const SSMLParsedTag& tag : SSMLTagParser::parse(input)) {
    const auto [begin, end] = tag.range;
    // doneFrom is the begin of the last element replaced, so any range ending past it reaches into
    // replaced text. A reversed range, or one past the working text, is skipped too.
    if (end > doneFrom || end > working.size() || begin > end) continue;  // overlaps one already replaced
    std::string replacement;
    if (const auto* sub = std::get_if<SSMLParsedTag::Sub>(&tag.type)) {
      replacement = sub->alias;
    } else if (const auto* sayAs = std::get_if<SSMLParsedTag::SayAs>(&tag.type)) {
      replacement = SayAsInterpreter::interpret(sayAs->content, sayAs->interpretAs, sayAs->format);
    } else if (const auto* phoneme = std::get_if<SSMLParsedTag::Phoneme>(&tag.type)) {
      replacement = phoneme->content;
      // begin stays in input offsets; it is mapped to the final text only once every replacement
      // is known.
      pending.push_back({begin,
                         {.wordIndex = 0,
                          .tokens = tokenizePhonemes(phoneme->ph),
                          .scalarTokens = internal::scalarTexts(phoneme->ph),
                          .raw = phoneme->ph,
                          .word = TtsText::trimmedBlanks(phoneme->content)}});
    }
    working.replace(begin, end - begin, replacement);
    replacements.push_back(
        {begin, static_cast<std::ptrdiff_t>(replacement.size()) - static_cast<std::ptrdiff_t>(end - begin)});
    doneFrom = begin;
  }

  // Each phoneme element's words are counted in the final text: its start moves by the
  // length changes of the elements before it.
  std::vector<TtsPhoneticOverride> overrides;
  for (PendingOverride& p : pending) {
    std::ptrdiff_t shift = 0;
    for (const Replacement& r : replacements) {
      // Only replacements starting before the element move it. A sub at 0 that turns 10 bytes into
      // 3 (delta -7) moves an element at 20 to 17. The element's own replacement starts at p.begin
      // and is not counted.
      if (r.begin < p.begin) shift += r.delta;
    }
    p.value.wordIndex =
        countWordsBeforeIndex(working, static_cast<std::size_t>(static_cast<std::ptrdiff_t>(p.begin) + shift));
    overrides.push_back(std::move(p.value));
  }
  // pending is in the parser's last-first order, so the stable sort puts later elements first
  // among equal indexes.
  std::stable_sort(overrides.begin(), overrides.end(), [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) {
    return a.wordIndex < b.wordIndex;
  });
  return {std::move(working), std::move(overrides)};
}

std::int64_t SSMLProcessor::countWordsBeforeIndex(std::string_view text, std::size_t position) {
  std::int64_t count = 0;
  bool inWord = false;
  // A word still open at the cut is not counted: for "Say hello now" at position 4, the prefix
  // "Say " closes one word, giving 1.
  for (const std::string& character : TtsText::graphemeClusters(text.substr(0, std::min(position, text.size())))) {
    if (isWordCharacter(character)) {
      inWord = true;
    } else {
      if (inWord) ++count;
      inWord = false;
    }
  }
  return count;
}

std::vector<std::string> SSMLProcessor::tokenizePhonemes(std::string_view ph) {
  const std::string trimmed = TtsText::trimmedBlanks(ph);
  // A blank ph gives one empty token here, while the split below drops empty pieces: "h  ə" gives
  // h and ə.
  if (trimmed.find(' ') == std::string::npos) return {trimmed};
  std::vector<std::string> tokens;
  std::size_t start = 0;
  // start may equal the size, so the piece after the last space is still taken; tabs inside the
  // string are not separators.
  while (start <= trimmed.size()) {
    std::size_t end = trimmed.find(' ', start);
    if (end == std::string::npos) end = trimmed.size();
    if (end > start) tokens.push_back(trimmed.substr(start, end - start));
    start = end + 1;
  }
  return tokens;
}

bool SSMLProcessor::isEmoji(std::string_view character) { return internal::isEmojiCharacter(character); }

}  // namespace VoxLattice
