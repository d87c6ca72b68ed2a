/*
 * Loads a JSON object that maps phoneme characters to token ids, and encodes a phoneme string as
 * ids framed by the begin and end tokens. Keys that are not exactly one grapheme cluster, and
 * values that are not whole numbers within 32 bits, are dropped without an error. encode splits
 * its input into grapheme clusters, refuses input longer than the phoneme limit, and skips any
 * character the map lacks.
 */
#include "speech/tts/voices/kokoro/ZododiVavVocab.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "speech/tts/frontend/TtsText.h"
#include "speech/tts/voices/kokoro/common/ZododiVavConstants.h"
#include "speech/tts/voices/kokoro/common/ZododiVavError.h"

namespace VoxLattice {
namespace fs = std::filesystem;
namespace {

// An integral JSON number (5 or 5.0) that fits 32 bits.
std::optional<std::int32_t> integralId(const nlohmann::json& value) {
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  // Unsigned values are taken first because nlohmann also reports them as integers, and reading a
  // huge unsigned value as int64 would wrap it.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(kMax)) return static_cast<std::int32_t>(v);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= kMin && v <= kMax) return static_cast<std::int32_t>(v);
    return std::nullopt;
  }
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // 5.0 is accepted as 5; 5.5, 3e9 and NaN give no id.
    if (std::isfinite(v) && v == std::floor(v) && v >= kMin && v <= kMax) return static_cast<std::int32_t>(v);
  }
  return std::nullopt;
}

}  // namespace

ZododiVavVocab ZododiVavVocab::load(const fs::path& file) {
  std::error_code unreadable;
  // With the error_code overload, a path whose existence cannot be checked is reported as missing
  // instead of throwing.
  if (!fs::exists(file, unreadable)) throw ZododiVavError::vocabMissing(file);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot read the file", file, std::make_error_code(std::errc::io_error));
  // Malformed JSON throws nlohmann's parse error unchanged; it is not turned into
  // vocabParseFailed.
  const nlohmann::json json = nlohmann::json::parse(in);
  if (!json.is_object()) throw ZododiVavError::vocabParseFailed(file, "expected top-level JSON object");
  std::map<std::string, std::int32_t> map;
  for (const auto& [key, value] : json.items()) {
    // A key with several clusters, such as "ab", can never match a single character in encode, so
    // it is skipped.
    if (TtsText::graphemeClusters(key).size() != 1) continue;
    if (const auto id = integralId(value)) map[key] = *id;
  }
  return ZododiVavVocab(std::move(map));
}

std::vector<std::int32_t> ZododiVavVocab::encode(std::string_view phonemes) const {
  const std::vector<std::string> characters = TtsText::graphemeClusters(phonemes);
  // The limit counts the input's clusters before unknown ones are dropped, so it bounds the input
  // length, not the number of ids.
  if (characters.size() > static_cast<std::size_t>(ZododiVavConstants::maxPhonemeLength)) {
    throw ZododiVavError::phonemeSequenceTooLong(static_cast<std::int64_t>(characters.size()));
  }
  // The result always starts with the begin token and ends with the end token, so an empty input
  // gives two ids.
  std::vector<std::int32_t> ids{ZododiVavConstants::bosTokenId};
  for (const std::string& character : characters) {
    if (const auto it = map_.find(character); it != map_.end()) ids.push_back(it->second);
  }
  ids.push_back(ZododiVavConstants::eosTokenId);
  return ids;
}

}  // namespace VoxLattice
