#pragma once
// One recognised token with its timing and confidence, and its JSON form (keys are the field
// names).
//
//   TokenTiming t{.token = "▁hello", .tokenId = 42, .startTime = 0.32, .endTime = 0.4, .confidence = 0.97f};
//   nlohmann::json j = t;  // {"token":"▁hello","tokenId":42,"startTime":0.32,...}

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace VoxLattice {

struct TokenTiming {
  std::string token;       // the token's text as the vocabulary gives it
  int tokenId = 0;         // vocabulary id
  double startTime = 0.0;  // seconds from the start of the audio
  double endTime = 0.0;    // seconds from the start of the audio
  float confidence = 0.0f;

  bool operator==(const TokenTiming&) const = default;
};

// JSON form; every key is required on reading, unknown keys are ignored.
void to_json(nlohmann::json& json, const TokenTiming& timing);
void to_json(nlohmann::ordered_json& json, const TokenTiming& timing);
void from_json(const nlohmann::json& json, TokenTiming& timing);
void from_json(const nlohmann::ordered_json& json, TokenTiming& timing);

}  // namespace VoxLattice
