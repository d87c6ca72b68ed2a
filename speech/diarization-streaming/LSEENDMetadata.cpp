/*
 * Reads and checks the model geometry. fromJson parses the text without exceptions and looks up
 * each field under its snake-case key, then its camelCase one. It accepts whole-valued floats for
 * integer fields, then runs validate. validate checks each field's range in declaration order,
 * then caps the element counts of the derived array shapes. toJson writes the snake-case keys in
 * the same field order.
 */
#include "speech/diarization-streaming/LSEENDMetadata.h"

#include <cctype>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "speech/diarization-streaming/LSEENDError.h"

namespace VoxLattice {
namespace {

using nlohmann::json;

// Generous limits: the largest published models are far below them, and arrays built
// from values within them stay well inside memory and 64-bit arithmetic.
constexpr std::int64_t kMaxSize = 1 << 16;
// kMaxSize is 65536 and kMaxArrayElements is 2^28 = 268435456.
constexpr std::int64_t kMaxSampleRate = 384000;
constexpr std::int64_t kMaxArrayElements = std::int64_t{1} << 28;

// Drops each underscore and capitalises the next character: "chunk_size" gives "chunkSize" and
// "enc_n_layers" gives "encNLayers".
std::string camelFromSnake(std::string_view snake) {
  std::string out;
  bool upper = false;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

// The snake-case key wins when both spellings are present.
const json& findKey(const json& object, const char* snakeKey) {
  if (auto it = object.find(snakeKey); it != object.end()) return *it;
  if (auto it = object.find(camelFromSnake(snakeKey)); it != object.end()) return *it;
  throw LSEENDError::initializationFailed(std::string("Invalid LS-EEND metadata: key \"") + snakeKey + "\" is missing");
}

std::int64_t readInt(const json& object, const char* key) {
  const json& value = findKey(object, key);
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    // Accepts values like 10.0 but rejects 10.5, NaN and infinity. The 9e15 bound keeps the double
    // below 2^53, where every integer is exact.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15) return static_cast<std::int64_t>(d);
  }
  throw LSEENDError::initializationFailed(std::string("Invalid LS-EEND metadata: \"") + key + "\" is not an integer (" +
                                          value.dump() + ")");
}

float readFloat(const json& object, const char* key) {
  const json& value = findKey(object, key);
  if (!value.is_number()) {
    throw LSEENDError::initializationFailed(std::string("Invalid LS-EEND metadata: \"") + key + "\" is not a number (" +
                                            value.dump() + ")");
  }
  // Integers are accepted as well; the double is narrowed to float.
  return static_cast<float>(value.get<double>());
}

void require(bool ok, const std::string& rule, std::int64_t value) {
  if (!ok) {
    throw LSEENDError::initializationFailed("Invalid LS-EEND metadata: " + rule + " (got " + std::to_string(value) +
                                            ")");
  }
}

void requireRange(std::int64_t value, std::int64_t min, std::int64_t max, const char* key) {
  require(value >= min && value <= max,
          std::string(key) + " must be from " + std::to_string(min) + " to " + std::to_string(max), value);
}

// Stops at kMaxArrayElements + 1 once the running product would pass the cap, so the
// multiplication never overflows. A zero factor makes the result 0, for example when convDelay is
// 0.
std::int64_t product(std::initializer_list<std::int64_t> factors) {
  std::int64_t result = 1;
  for (auto f : factors) {
    if (f != 0 && result > kMaxArrayElements / f) return kMaxArrayElements + 1;
    result *= f;
  }
  return result;
}

}  // namespace

LSEENDMetadata LSEENDMetadata::fromJson(std::string_view text) {
  // With exceptions disabled, malformed text yields a discarded value instead of throwing.
  json object = json::parse(text, nullptr, false);
  // Valid JSON that is not an object, such as an array or a number, is rejected too.
  if (object.is_discarded() || !object.is_object()) {
    throw LSEENDError::initializationFailed("Invalid LS-EEND metadata: \"config\" is not a JSON object");
  }
  LSEENDMetadata m;
  m.chunkSize = readInt(object, "chunk_size");
  m.frameDurationSeconds = readFloat(object, "frame_duration_seconds");
  m.maxSpeakers = readInt(object, "max_speakers");
  m.sampleRate = readInt(object, "sample_rate");
  m.maxNspks = readInt(object, "max_nspks");
  m.hopLength = readInt(object, "hop_length");
  m.winLength = readInt(object, "win_length");
  m.nMels = readInt(object, "n_mels");
  m.contextSize = readInt(object, "context_size");
  m.subsampling = readInt(object, "subsampling");
  m.convDelay = readInt(object, "conv_delay");
  m.nUnits = readInt(object, "n_units");
  m.nHeads = readInt(object, "n_heads");
  m.encNLayers = readInt(object, "enc_n_layers");
  m.decNLayers = readInt(object, "dec_n_layers");
  m.convKernelSize = readInt(object, "conv_kernel_size");
  // A missing or mistyped key throws before validation, in field order.
  m.validate();
  return m;
}

std::string LSEENDMetadata::toJson() const {
  // ordered_json keeps the insertion order, so the output follows the field order.
  nlohmann::ordered_json j;
  j["chunk_size"] = chunkSize;
  j["frame_duration_seconds"] = frameDurationSeconds;
  j["max_speakers"] = maxSpeakers;
  j["sample_rate"] = sampleRate;
  j["max_nspks"] = maxNspks;
  j["hop_length"] = hopLength;
  j["win_length"] = winLength;
  j["n_mels"] = nMels;
  j["context_size"] = contextSize;
  j["subsampling"] = subsampling;
  j["conv_delay"] = convDelay;
  j["n_units"] = nUnits;
  j["n_heads"] = nHeads;
  j["enc_n_layers"] = encNLayers;
  j["dec_n_layers"] = decNLayers;
  j["conv_kernel_size"] = convKernelSize;
  return j.dump();
}

void LSEENDMetadata::validate() const {
  requireRange(chunkSize, 1, kMaxSize, "chunk_size");
  // Written as a negation so that NaN, for which every comparison is false, fails too.
  if (!(std::isfinite(frameDurationSeconds) && frameDurationSeconds > 0 && frameDurationSeconds <= 3600)) {
    throw LSEENDError::initializationFailed(
        "Invalid LS-EEND metadata: frame_duration_seconds must be above 0 and at most 3600 (got " +
        std::to_string(frameDurationSeconds) + ")");
  }
  requireRange(maxSpeakers, 1, 1024, "max_speakers");
  requireRange(sampleRate, 1, kMaxSampleRate, "sample_rate");
  requireRange(maxNspks, 1, 1024, "max_nspks");
  requireRange(hopLength, 1, kMaxSize, "hop_length");
  requireRange(winLength, 1, kMaxSize, "win_length");
  requireRange(nMels, 1, 4096, "n_mels");
  requireRange(contextSize, 0, kMaxSize, "context_size");
  requireRange(subsampling, 1, kMaxSize, "subsampling");
  requireRange(convDelay, 0, kMaxSize, "conv_delay");
  requireRange(nUnits, 1, kMaxSize, "n_units");
  // The upper bound is nUnits, which was checked on the previous line.
  requireRange(nHeads, 1, nUnits, "n_heads");
  require(nUnits % nHeads == 0, "n_heads must divide n_units (" + std::to_string(nUnits) + ")", nHeads);
  requireRange(encNLayers, 1, 1024, "enc_n_layers");
  requireRange(decNLayers, 1, 1024, "dec_n_layers");
  requireRange(convKernelSize, 1, kMaxSize, "conv_kernel_size");
  // For the test geometry this is 8 / 2 = 4; division is exact after the rule above.
  const std::int64_t dim = headDim();
  // These are products of fields already range-checked, for example 10 * 10 * 160 = 16000 and 105
  // * 8 = 840 for the test geometry.
  const std::int64_t sizes[] = {
      product({chunkSize, subsampling, hopLength}),
      product({melFrames(), nMels}),
      product({chunkSize, maxSpeakers}),
      product({encNLayers, nHeads, dim, dim}),
      product({encNLayers, convKernelSize, nUnits}),
      product({nUnits, 2 * convDelay}),
      product({decNLayers, maxNspks, nHeads, dim, dim}),
  };
  // The first oversized product throws, reporting the saturated value when the cap was passed.
  for (auto size : sizes) {
    require(size <= kMaxArrayElements,
            "the arrays it describes must hold at most " + std::to_string(kMaxArrayElements) + " elements", size);
  }
}

std::int64_t LSEENDMetadata::nFFT() const {
  if (winLength <= 0) return 0;
  std::int64_t n = 1;
  while (n < winLength) n <<= 1;
  return n;
}

}  // namespace VoxLattice
