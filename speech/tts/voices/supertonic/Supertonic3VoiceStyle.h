#pragma once
// A Supertonic-3 voice style: the text-to-latent style tensor [1, 50, 256] and the
// duration style tensor [1, 8, 16], loaded from a voice style JSON file:
//   {"style_ttl": {"data": [[[...]]], "dims": [1, 50, 256], "type": "float32"},
//    "style_dp":  {"data": [[[...]]], "dims": [1, 8, 16],   "type": "float32"}}
//
//   auto style = Supertonic3VoiceStyle::load("voices/voice-a.json");
//   style.name;  // "voice-a"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace VoxLattice {

// The decoded file; every key is required, others are ignored.
struct Supertonic3VoiceStyleData {
  struct Component {
    std::vector<std::vector<std::vector<float>>> data;  // "data", nested along the three dimensions
    std::vector<std::int64_t> dims;                     // "dims"
    std::string type;                                   // "type", kept, never interpreted
    bool operator==(const Component&) const = default;
  };

  Component styleTtl;  // "style_ttl"
  Component styleDp;   // "style_dp"

  // Throws std::invalid_argument with the reason (a missing key, a wrong type, a number
  // beyond the float range, bad JSON).
  static Supertonic3VoiceStyleData fromJson(std::string_view text);
  std::string toJson() const;

  bool operator==(const Supertonic3VoiceStyleData&) const = default;
};

struct Supertonic3VoiceStyle {
  std::string name;                   // the file name without its extension
  std::vector<float> ttlValues;       // row-major
  std::vector<std::int64_t> ttlDims;  // [1, 50, 256]
  std::vector<float> dpValues;        // row-major
  std::vector<std::int64_t> dpDims;   // [1, 8, 16]

  // Throws Supertonic3Error::voiceStyleLoadFailed (unreadable file, "decode: ..." for
  // bad content) or voiceStyleShapeMismatch (dims other than the ones above). The value
  // count is not compared with the dims: a mismatch fails at synthesis.
  static Supertonic3VoiceStyle load(const std::filesystem::path& path);

  bool operator==(const Supertonic3VoiceStyle&) const = default;
};

}  // namespace VoxLattice
