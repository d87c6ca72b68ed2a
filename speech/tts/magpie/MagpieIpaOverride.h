#pragma once
// Phoneme spans written between vertical bars in Magpie input text.
//
//   MagpieIpaOverride::segment("Say |h ə l oʊ| now");
//   // text "Say ", ipa {"h", "ə", "l", "oʊ"}, text " now"

#include <string>
#include <string_view>
#include <vector>

namespace VoxLattice::MagpieIpaOverride {

struct Segment {
  enum class Kind { text, ipa };
  Kind kind = Kind::text;
  std::string text;                 // kind text
  std::vector<std::string> tokens;  // kind ipa

  static Segment plain(std::string text) { return {Kind::text, std::move(text), {}}; }
  static Segment phonemes(std::vector<std::string> tokens) { return {Kind::ipa, {}, std::move(tokens)}; }
  bool operator==(const Segment&) const = default;
};

// Text outside bars as text segments, white-space-separated tokens between bars as ipa
// segments (an empty or blank pair emits nothing); an unclosed bar stays in the text.
std::vector<Segment> segment(std::string_view text);

}  // namespace VoxLattice::MagpieIpaOverride
