/*
 * Joins sub-word tokens into words. Each U+2581 marker becomes a space. A piece that starts with a
 * space closes the word gathered so far, and the word is trimmed before it is emitted. Confidence
 * is the mean over every token added since the last emitted word, including tokens that hold only
 * a marker.
 */
#include "speech-helper/WordTimings.h"

#include <string_view>

namespace QuorvalenSpeechHelper {
namespace {

constexpr std::string_view kWordMarker = "\xE2\x96\x81";  // U+2581, as UTF-8

std::string replaceMarkers(const std::string& token) {
  std::string piece;
  piece.reserve(token.size());
  for (std::size_t i = 0; i < token.size();) {
    // substr is clamped at the string's end, so a partial marker in the last one or two bytes does
    // not match and is copied as is.
    if (std::string_view(token).substr(i, kWordMarker.size()) == kWordMarker) {
      piece += ' ';
      i += kWordMarker.size();
    } else {
      piece += token[i++];
    }
  }
  return piece;
}

bool isSpaceOrLineBreak(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string trimmed(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isSpaceOrLineBreak(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && isSpaceOrLineBreak(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

std::vector<WordTiming> buildWordTimings(const std::vector<VoxLattice::TokenTiming>& tokens) {
  std::vector<WordTiming> words;
  std::string current;
  double wordStart = 0.0;
  double wordEnd = 0.0;
  float count = 0.0f;
  float sum = 0.0f;
  const auto mean = [&] { return count > 0.0f ? sum / count : 0.0f; };

  for (const auto& token : tokens) {
    const std::string piece = replaceMarkers(token.token);
    // A marker-only token becomes the piece " ". It closes the previous word but adds no letters
    // to the next one.
    if (!piece.empty() && piece.front() == ' ') {
      const std::string word = trimmed(current);
      // When the gathered text is only spaces, nothing is emitted and the count and sum are kept.
      // So "▁" at 0.2 followed by "▁go" at 0.6 gives "go" with confidence (0.2+0.6)/2 = 0.4.
      if (!word.empty()) {
        words.push_back({word, wordStart, wordEnd, mean()});
        current.clear();
        count = 0.0f;
        sum = 0.0f;
      }
      // The start moves to the marked token even when no word was emitted, so "go" above starts at
      // 0.3, not 0.0.
      wordStart = token.startTime;
    } else if (current.empty()) {
      // A first token without a marker also sets the start, e.g. "it" at 0.5.
      wordStart = token.startTime;
    }
    current += piece;
    wordEnd = token.endTime;
    count += 1.0f;
    sum += token.confidence;
  }
  const std::string word = trimmed(current);
  if (!word.empty()) words.push_back({word, wordStart, wordEnd, mean()});
  return words;
}

}  // namespace QuorvalenSpeechHelper
