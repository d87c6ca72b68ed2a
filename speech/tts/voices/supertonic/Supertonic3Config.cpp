#include "speech/tts/voices/supertonic/Supertonic3Config.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace VoxLattice {
namespace {

constexpr int kMaxValue = 1 << 20;

const nlohmann::json& member(const nlohmann::json& object, const char* key, const std::string& where) {
  if (!object.is_object()) throw std::invalid_argument(where + " is not an object");
  const auto found = object.find(key);
  if (found == object.end()) throw std::invalid_argument("key \"" + std::string(key) + "\" is missing in " + where);
  return *found;
}

int integer(const nlohmann::json& object, const char* key, const std::string& where) {
  const nlohmann::json& value = member(object, key, where);
  if (!value.is_number_integer()) throw std::invalid_argument("key \"" + std::string(key) + "\" is not an integer");
  const auto wide = value.is_number_unsigned() ? static_cast<long double>(value.get<std::uint64_t>())
                                               : static_cast<long double>(value.get<std::int64_t>());
  // Every value divides or sizes the latent: zero, negative or huge values would break it.
  if (wide < 1 || wide > kMaxValue) {
    throw std::invalid_argument("key \"" + std::string(key) + "\" must be from 1 to " + std::to_string(kMaxValue));
  }
  return static_cast<int>(wide);
}

// The latent is sized from products of the values, so each product is bounded as a
// value is: alone, each may be 2^20, and a 2^40-wide latent cannot be allocated.
void checkProduct(int a, const char* aKey, int b, const char* bKey) {
  if (static_cast<std::int64_t>(a) * b > kMaxValue) {
    throw std::invalid_argument("\"" + std::string(aKey) + "\" times \"" + std::string(bKey) + "\" must be at most " +
                                std::to_string(kMaxValue));
  }
}

}  // namespace

Supertonic3Config Supertonic3Config::fromJson(std::string_view text) {
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    throw std::invalid_argument(error.what());
  }
  const nlohmann::json& ae = member(json, "ae", "the configuration");
  const nlohmann::json& ttl = member(json, "ttl", "the configuration");
  Supertonic3Config config;
  config.ae.sampleRate = integer(ae, "sample_rate", "\"ae\"");
  config.ae.baseChunkSize = integer(ae, "base_chunk_size", "\"ae\"");
  config.ttl.chunkCompressFactor = integer(ttl, "chunk_compress_factor", "\"ttl\"");
  config.ttl.latentDim = integer(ttl, "latent_dim", "\"ttl\"");
  // The latent's channels, and the samples one latent frame decodes to.
  checkProduct(config.ttl.latentDim, "latent_dim", config.ttl.chunkCompressFactor, "chunk_compress_factor");
  checkProduct(config.ae.baseChunkSize, "base_chunk_size", config.ttl.chunkCompressFactor, "chunk_compress_factor");
  return config;
}

std::string Supertonic3Config::toJson() const {
  return nlohmann::json{{"ae", {{"sample_rate", ae.sampleRate}, {"base_chunk_size", ae.baseChunkSize}}},
                        {"ttl", {{"chunk_compress_factor", ttl.chunkCompressFactor}, {"latent_dim", ttl.latentDim}}}}
      .dump();
}

}  // namespace VoxLattice
