/*
 * Implements the script test and the top-K replacement. matches walks UTF-8 one scalar at a time
 * through nextScalar and checks each scalar against allowed's ranges. filterTopK strips the
 * word-boundary marker from each candidate's vocabulary text before that test, then keeps the
 * greatest fitting logit. filterDecision applies this to one decoder decision, and only when the
 * predicted token itself fails the test. No state is kept between calls.
 */
#include "speech/asr/TokenLanguageFilter.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace VoxLattice::TokenLanguageFilter {
namespace {

constexpr std::string_view kWordBoundaryMarker = "\u2581";  // UTF-8 E2 96 81

// Lies above every range in allowed, so a malformed sequence fits no script.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the scalar at `text[pos]` and advances `pos`; kInvalid for a malformed sequence
// (overlong forms, surrogates and values past U+10FFFF included).
char32_t nextScalar(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  // The lead byte decides the length, and minimum rejects overlong forms: C0 A0 decodes to 0x20,
  // below 0x80, and so gives kInvalid.
  int length = 0;
  char32_t scalar = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, scalar = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, scalar = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, scalar = lead & 0x07, minimum = 0x10000;
  } else {
    // A stray continuation byte or a lead from F8 to FF lands here; only that one byte is
    // consumed.
    ++pos;
    return kInvalid;
  }
  // A truncated sequence consumes the rest of the text, which ends the walk in matches.
  if (pos + static_cast<std::size_t>(length) > text.size()) {
    pos = text.size();
    return kInvalid;
  }
  for (int i = 1; i < length; ++i) {
    const std::uint8_t next = byte(pos + static_cast<std::size_t>(i));
    if ((next & 0xC0) != 0x80) {
      // pos stops at the offending byte, so that byte is decoded afresh as a lead on the next
      // call.
      pos += static_cast<std::size_t>(i);
      return kInvalid;
    }
    scalar = (scalar << 6) | (next & 0x3F);
  }
  pos += static_cast<std::size_t>(length);
  // E2 96 81 gives 0x2581 with length 3 and passes all three checks.
  if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return kInvalid;
  return scalar;
}

bool allowed(char32_t c, Script script) {
  const auto in = [c](char32_t low, char32_t high) { return c >= low && c <= high; };
  switch (script) {
    case Script::latin:
      return in(0x0020, 0x007F) || in(0x00A0, 0x00FF) || in(0x0100, 0x024F) || in(0x0300, 0x036F) || in(0x1E00, 0x1EFF);
    // The gaps at 0x41-0x5A and 0x61-0x7A leave out the ASCII letters.
    case Script::cyrillic: return in(0x0020, 0x0040) || in(0x005B, 0x0060) || in(0x007B, 0x007F) || in(0x0400, 0x04FF);
  }
  // Reached only for a Script value that the switch does not name.
  return false;
}

std::string withoutMarker(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  std::size_t pos = 0;
  // Each found marker is skipped by advancing pos past it; a text that is only the marker gives
  // "".
  for (std::size_t at = text.find(kWordBoundaryMarker); at != std::string_view::npos;
       at = text.find(kWordBoundaryMarker, pos)) {
    result.append(text.substr(pos, at - pos));
    pos = at + kWordBoundaryMarker.size();
  }
  result.append(text.substr(pos));
  return result;
}

}  // namespace

bool matches(std::string_view text, Script script) {
  for (std::size_t pos = 0; pos < text.size();) {
    // nextScalar always advances pos by at least one byte, so the loop ends.
    if (!allowed(nextScalar(text, pos), script)) return false;
  }
  return true;
}

std::optional<Replacement> filterTopK(std::span<const int> topKIds, std::span<const float> topKLogits,
                                      const std::unordered_map<int, std::string>& vocabulary, Script preferredScript) {
  const std::size_t n = std::min(topKIds.size(), topKLogits.size());
  if (n == 0 || vocabulary.empty()) return std::nullopt;

  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < n; ++i) {
    const auto entry = vocabulary.find(topKIds[i]);
    if (entry == vocabulary.end() || !matches(withoutMarker(entry->second), preferredScript)) continue;
    // Strictly greater: among equal logits the earliest candidate stays.
    if (!best || topKLogits[i] > topKLogits[*best]) best = i;
  }
  if (!best) return std::nullopt;

  // Softmax over all K logits, eligible or not. A NaN logit never becomes the maximum.
  float maxLogit = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    if (topKLogits[i] > maxLogit) maxLogit = topKLogits[i];
  }
  float probability = 0.0f;
  // maxLogit stays -inf when every logit is -inf or NaN, and is +inf when any logit is +inf;
  // either way probability stays 0, e.g. logits {inf, 1, 0} give 0.
  if (std::isfinite(maxLogit)) {
    float sum = 0.0f;
    // Subtracting the maximum keeps each exp within (0, 1], which avoids overflow. For {2, 1, 0}
    // with the best at index 1, this gives e^-1/(1+e^-1+e^-2) ≈ 0.2447.
    for (std::size_t i = 0; i < n; ++i) sum += std::exp(topKLogits[i] - maxLogit);
    // A NaN logit makes sum NaN, so the test fails and probability stays 0. The min caps any
    // rounding above 1.
    if (sum > 0.0f) probability = std::min(1.0f, std::exp(topKLogits[*best] - maxLogit) / sum);
  }
  return Replacement{topKIds[*best], probability};
}

void filterDecision(int& tokenId, float& confidence, std::span<const int> topKIds, std::span<const float> topKLogits,
                    std::optional<Language> language, const std::unordered_map<int, std::string>& vocabulary,
                    int blankId) {
  // These cheap checks return before any vocabulary lookup.
  if (tokenId == blankId || !language || topKIds.empty() || topKLogits.empty() || vocabulary.empty()) return;
  const auto entry = vocabulary.find(tokenId);
  if (entry == vocabulary.end()) return;
  const std::string text = withoutMarker(entry->second);
  // Empty when the token is only the marker, which is kept as it is.
  if (text.empty()) return;
  const Script wanted = script(*language);
  if (matches(text, wanted)) return;
  const std::optional<Replacement> replacement = filterTopK(topKIds, topKLogits, vocabulary, wanted);
  if (!replacement) return;
  tokenId = replacement->tokenId;
  // The isfinite check and clamp keep the confidence within [0, 1] whatever probability arrives.
  confidence = std::isfinite(replacement->probability) ? std::clamp(replacement->probability, 0.0f, 1.0f) : 0.0f;
}

}  // namespace VoxLattice::TokenLanguageFilter
