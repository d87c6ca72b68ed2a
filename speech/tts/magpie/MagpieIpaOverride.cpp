/*
 * Splits input text into plain text and phoneme spans marked by vertical bars, toggling state at
 * each bar and collecting characters in one buffer. Bars are matched per grapheme cluster, so a
 * bar joined with a following combining mark is kept as text.
 */
#include "speech/tts/magpie/MagpieIpaOverride.h"

#include "speech/tts/frontend/TtsText.h"

namespace VoxLattice::MagpieIpaOverride {

std::vector<Segment> segment(std::string_view text) {
  std::vector<Segment> segments;
  // Without any bar the whole text becomes one segment, skipping the cluster split.
  if (text.find('|') == std::string_view::npos) {
    if (!text.empty()) segments.push_back(Segment::plain(std::string(text)));
    return segments;
  }
  std::string buffer;
  bool inside = false;
  for (const std::string& character : TtsText::graphemeClusters(text)) {
    if (character != "|") {
      buffer += character;
      continue;
    }
    if (!inside) {
      if (!buffer.empty()) segments.push_back(Segment::plain(buffer));
    } else if (auto tokens = TtsText::whiteSpaceSeparatedWords(buffer); !tokens.empty()) {
      segments.push_back(Segment::phonemes(std::move(tokens)));
    }
    buffer.clear();
    inside = !inside;
  }
  // An unclosed bar is put back, e.g. "a |b" gives "a " and "|b".
  if (inside) {
    segments.push_back(Segment::plain("|" + buffer));
  } else if (!buffer.empty()) {
    segments.push_back(Segment::plain(buffer));
  }
  return segments;
}

}  // namespace VoxLattice::MagpieIpaOverride
