/*
 * from reads the whole file, parses it as JSON, overlays every recognised key onto a
 * default-constructed config, and then validates the result. The readers silently skip keys that
 * are absent or hold anything but exact integers, leaving the default in place, so validate alone
 * decides what is accepted. validate throws ASRError::processingFailed, naming the JSON key and
 * the rule it broke. It also keeps the listed products and every cache shape within kMaxElements.
 */
#include "speech/asr-streaming/NemotronStreamingConfig.h"

#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>

#include "speech/asr/ASRError.h"

namespace VoxLattice {

namespace {

// A JSON number that converts exactly to a 64-bit integer.
std::optional<std::int64_t> exactInteger(const nlohmann::json& value) {
  // An unsigned integer above the int64 maximum is refused rather than wrapped to a negative
  // value.
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    // A float is accepted only when it is whole. For example, 560.0 reads as 560, while 560.5, NaN
    // or 1e300 give none.
    const double d = value.get<double>();
    // 2^63 itself does not fit; every double below it with no fraction does.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

void readInteger(const nlohmann::json& json, const char* key, std::int64_t& field) {
  const auto it = json.find(key);
  if (it == json.end()) return;
  // A value that is present but not an exact integer is ignored, and the field keeps its previous
  // value.
  if (const auto value = exactInteger(*it)) field = *value;
}

void readList(const nlohmann::json& json, const char* key, std::vector<std::int64_t>& field) {
  const auto it = json.find(key);
  // A missing key or a non-array value leaves the existing list untouched.
  if (it == json.end() || !it->is_array()) return;
  std::vector<std::int64_t> values;
  for (const auto& element : *it) {
    const auto value = exactInteger(element);
    // One bad element discards the whole list, so the previous shape stays instead of a partial
    // one.
    if (!value) return;
    values.push_back(*value);
  }
  field = std::move(values);
}

[[noreturn]] void invalid(const std::string& key, const std::string& rule) {
  throw ASRError::processingFailed("Invalid metadata.json: \"" + key + "\" " + rule);
}

// The product of positive factors, or none when it passes the element limit.
std::optional<std::int64_t> boundedProduct(std::initializer_list<std::int64_t> factors) {
  std::int64_t product = 1;
  for (const std::int64_t factor : factors) {
    // The division tests for overflow before the multiplication happens. validate checks every
    // variable factor positive before calling, so product stays at least 1 and the division is
    // defined.
    if (factor > NemotronStreamingConfig::kMaxElements / product) return std::nullopt;
    product *= factor;
  }
  return product;
}

void checkPositive(const char* key, std::int64_t value) {
  if (value < 1) invalid(key, "must be positive, got " + std::to_string(value));
}

void checkShape(const char* key, const std::vector<std::int64_t>& shape) {
  if (shape.empty()) invalid(key, "must list at least one dimension");
  std::int64_t product = 1;
  for (const std::int64_t dimension : shape) {
    // Positivity is checked first, so product never becomes zero and the division below stays
    // defined. For example, a shape [0, 4] fails here.
    if (dimension < 1) invalid(key, "must have positive dimensions, got " + std::to_string(dimension));
    if (dimension > NemotronStreamingConfig::kMaxElements / product)
      invalid(key, "describes more than " + std::to_string(NemotronStreamingConfig::kMaxElements) + " elements");
    product *= dimension;
  }
}

}  // namespace

NemotronStreamingConfig NemotronStreamingConfig::from(const std::filesystem::path& metadataFile) {
  std::ifstream in(metadataFile, std::ios::binary);
  // Uses errno from the failed open when it is set, otherwise ENOENT, so the thrown error always
  // carries a code.
  if (!in)
    throw std::filesystem::filesystem_error("Cannot read metadata file", metadataFile,
                                            std::error_code(errno != 0 ? errno : ENOENT, std::generic_category()));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Malformed text makes nlohmann's parse throw, and that exception propagates out of from.
  const auto json = nlohmann::json::parse(text);
  // A top-level array or scalar is refused, because the keys can only be looked up in an object.
  if (!json.is_object()) throw ASRError::processingFailed("Invalid metadata.json format");
  NemotronStreamingConfig config;
  readInteger(json, "sample_rate", config.sampleRate);
  readInteger(json, "mel_features", config.melFeatures);
  readInteger(json, "chunk_mel_frames", config.chunkMelFrames);
  readInteger(json, "chunk_ms", config.chunkMs);
  readInteger(json, "pre_encode_cache", config.preEncodeCache);
  readInteger(json, "total_mel_frames", config.totalMelFrames);
  readInteger(json, "vocab_size", config.vocabSize);
  readInteger(json, "blank_idx", config.blankIdx);
  readInteger(json, "encoder_dim", config.encoderDim);
  readInteger(json, "decoder_hidden", config.decoderHidden);
  readInteger(json, "decoder_layers", config.decoderLayers);
  readList(json, "cache_channel_shape", config.cacheChannelShape);
  readList(json, "cache_time_shape", config.cacheTimeShape);
  // Validation runs after every key has been read, so an error reports the first failing key in
  // validate's order, not in file order.
  config.validate();
  return config;
}

void NemotronStreamingConfig::validate() const {
  checkPositive("sample_rate", sampleRate);
  checkPositive("mel_features", melFeatures);
  checkPositive("chunk_mel_frames", chunkMelFrames);
  if (!boundedProduct({chunkMelFrames, kSamplesPerMelFrame}))
    invalid("chunk_mel_frames", "gives chunks of more than " + std::to_string(kMaxElements) + " samples");
  checkPositive("chunk_ms", chunkMs);
  if (preEncodeCache < 0) invalid("pre_encode_cache", "must not be negative, got " + std::to_string(preEncodeCache));
  checkPositive("total_mel_frames", totalMelFrames);
  // The total mel window must be at least as long as the pre-encode cache. Equal values pass.
  if (totalMelFrames < preEncodeCache)
    invalid("total_mel_frames", "must not be below \"pre_encode_cache\" (" + std::to_string(preEncodeCache) +
                                    "), got " + std::to_string(totalMelFrames));
  if (!boundedProduct({melFeatures, totalMelFrames}))
    invalid("total_mel_frames", "gives a mel window of more than " + std::to_string(kMaxElements) + " elements");
  checkPositive("vocab_size", vocabSize);
  // Zero is allowed, and the upper bound keeps the id within a signed 32-bit value.
  if (blankIdx < 0 || blankIdx > std::numeric_limits<std::int32_t>::max())
    invalid("blank_idx", "must be a 32-bit token id, got " + std::to_string(blankIdx));
  checkPositive("encoder_dim", encoderDim);
  checkPositive("decoder_hidden", decoderHidden);
  checkPositive("decoder_layers", decoderLayers);
  if (!boundedProduct({decoderLayers, decoderHidden}))
    invalid("decoder_hidden", "gives an LSTM state of more than " + std::to_string(kMaxElements) + " elements");
  // The shapes are checked last, and an empty list fails as well as a zero or oversized dimension.
  checkShape("cache_channel_shape", cacheChannelShape);
  checkShape("cache_time_shape", cacheTimeShape);
}

}  // namespace VoxLattice
