/*
 * Reads a JSON text into a MagpieModelConfig and checks that the values can work together.
 * fromJson only overwrites a field's built-in default when its key holds an integer that fits the
 * field's type; it does no range checks. validate must be called afterwards. It throws
 * MagpieError::invalidConstants through refuse, naming the key, its value and the broken rule.
 * Sizes that are multiplied are checked in 64-bit arithmetic so that a product beyond 2^31 - 1 is
 * caught before it can overflow.
 */
#include "speech/tts/magpie/MagpieModelConfig.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "speech/tts/magpie/MagpieError.h"

namespace VoxLattice {
namespace {

// Keys that are absent or not integers, and integers outside T's range, leave the field at its
// default without an error. For example, 3000000000 for audio_bos_id stays the default because it
// exceeds the int32 maximum. Unsigned values are read as uint64 because one above the int64
// maximum would not fit get<std::int64_t>.
template <typename T>
void decode(const nlohmann::json& object, const char* key, T& field) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) field = static_cast<T>(value);
    return;
  }
  const auto value = found->get<std::int64_t>();
  if (value >= std::numeric_limits<T>::min() && value <= std::numeric_limits<T>::max()) field = static_cast<T>(value);
}

// Example message: "constants.json: num_codebooks = 12 (must be 1 to 10)".
[[noreturn]] void refuse(const char* key, std::int64_t value, const std::string& rule) {
  throw MagpieError::invalidConstants(std::string("constants.json: ") + key + " = " + std::to_string(value) + " (" +
                                      rule + ")");
}

void requireRange(const char* key, std::int64_t value, std::int64_t low, std::int64_t high) {
  if (value < low || value > high) {
    refuse(key, value, "must be " + std::to_string(low) + " to " + std::to_string(high));
  }
}

// The running product is compared with limit / factor before each multiply, so the product itself
// never passes the limit. For example, {2100000, 1024}: after 2100000, 2100000 > 2147483647 / 1024
// = 2097151, so it refuses. The error reports `key` and `value`, not the product.
void requireProduct(const char* key, std::int64_t value, const char* what,
                    std::initializer_list<std::int64_t> factors) {
  constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
  std::int64_t product = 1;
  for (const std::int64_t factor : factors) {
    if (factor > 0 && product > limit / factor) refuse(key, value, std::string(what) + " exceeds 2147483647 values");
    product *= factor;
  }
}

}  // namespace

// A parser exception is rethrown with a "constants.json: " prefix. A top level that is not an
// object, such as an array, is refused.
MagpieModelConfig MagpieModelConfig::fromJson(std::string_view text) {
  nlohmann::json object;
  try {
    object = nlohmann::json::parse(text);
  } catch (const std::exception& error) {
    throw MagpieError::invalidConstants(std::string("constants.json: ") + error.what());
  }
  if (!object.is_object()) {
    throw MagpieError::invalidConstants("constants.json: the top level is not a JSON object");
  }
  MagpieModelConfig config;
  decode(object, "d_model", config.dModel);
  decode(object, "num_decoder_layers", config.numDecoderLayers);
  decode(object, "num_heads", config.numHeads);
  decode(object, "head_dim", config.headDim);
  decode(object, "num_codebooks", config.numCodebooks);
  decode(object, "num_codes_per_codebook", config.numCodesPerCodebook);
  decode(object, "max_cache_length", config.maxCacheLength);
  decode(object, "max_text_length", config.maxTextLength);
  decode(object, "audio_bos_id", config.audioBosId);
  decode(object, "audio_eos_id", config.audioEosId);
  decode(object, "speaker_context_length", config.speakerContextLength);
  return config;
}

// The order matters, and the first failure throws. numCodesPerCodebook is checked before it bounds
// the audio ids, and maxCacheLength before it bounds the speaker context. Every range check runs
// before the product checks, so each factor there is positive.
void MagpieModelConfig::validate() const {
  constexpr std::int64_t big = std::numeric_limits<std::int32_t>::max();
  requireRange("num_decoder_layers", numDecoderLayers, 1, MagpieConstants::numDecoderLayers);
  requireRange("num_codebooks", numCodebooks, 1, MagpieConstants::localTransformerMaxPositions);
  requireRange("num_codes_per_codebook", numCodesPerCodebook, MagpieConstants::numCodesPerCodebook, big);
  requireRange("audio_bos_id", audioBosId, 0, numCodesPerCodebook - 1);
  requireRange("audio_eos_id", audioEosId, 0, numCodesPerCodebook - 1);
  requireRange("d_model", dModel, 1, big);
  requireRange("num_heads", numHeads, 1, big);
  requireRange("head_dim", headDim, 1, big);
  requireRange("max_cache_length", maxCacheLength, 1, big);
  requireRange("max_text_length", maxTextLength, 1, big);
  // The context must be strictly shorter than the cache. A maxCacheLength of 1 gives the range 1
  // to 0, which every value fails.
  requireRange("speaker_context_length", speakerContextLength, 1, maxCacheLength - 1);
  requireProduct("d_model", dModel, "num_codes_per_codebook x d_model", {numCodesPerCodebook, dModel});
  requireProduct("d_model", dModel, "speaker_context_length x d_model", {speakerContextLength, dModel});
  requireProduct("d_model", dModel, "max_text_length x d_model", {maxTextLength, dModel});
  requireProduct("max_cache_length", maxCacheLength, "max_cache_length x num_heads x head_dim",
                 {maxCacheLength, numHeads, headDim});
}

}  // namespace VoxLattice
