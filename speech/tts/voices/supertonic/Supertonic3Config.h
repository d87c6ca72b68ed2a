#pragma once
// The Supertonic-3 model configuration, read from the repository's "tts.json":
//   {"ae": {"sample_rate": 44100, "base_chunk_size": 512},
//    "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}}
// Every key is required and must hold an integer from 1 to 2^20, as must the products
// latent_dim × chunk_compress_factor (the latent's channels) and base_chunk_size ×
// chunk_compress_factor (samples per latent frame); other keys are ignored.
//
//   auto config = Supertonic3Config::fromJson(text);  // throws std::invalid_argument
//   config.ae.sampleRate;                              // 44100

#include <string>
#include <string_view>

namespace VoxLattice {

struct Supertonic3Config {
  struct AEConfig {
    int sampleRate = 44100;   // "sample_rate", Hz
    int baseChunkSize = 512;  // "base_chunk_size", audio samples per latent step
    bool operator==(const AEConfig&) const = default;
  };
  struct TTLConfig {
    int chunkCompressFactor = 6;  // "chunk_compress_factor", latent steps per latent frame
    int latentDim = 24;           // "latent_dim", latent channels per step
    bool operator==(const TTLConfig&) const = default;
  };

  AEConfig ae;
  TTLConfig ttl;

  static Supertonic3Config defaults() { return {}; }

  // Throws std::invalid_argument naming the first missing, non-integer or out-of-range key or
  // product (or the JSON parser's complaint); nothing is partly decoded.
  static Supertonic3Config fromJson(std::string_view text);
  std::string toJson() const;

  bool operator==(const Supertonic3Config&) const = default;
};

}  // namespace VoxLattice
