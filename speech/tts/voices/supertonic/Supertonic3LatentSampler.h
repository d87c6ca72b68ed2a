#pragma once
// The Gaussian starting latent of a Supertonic-3 synthesis and its mask.
//
//   auto latent = Supertonic3LatentSampler::sampleNoisyLatent({1.2f}, 44100, 512, 6, 24);
//   latent.dims;  // {1, 144, 18}: 52,920 samples of 3,072 per latent frame

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace VoxLattice {

class Supertonic3LatentSampler {
 public:
  Supertonic3LatentSampler() = delete;

  // Uniform floats in [0, 1).
  using RandomSource = std::function<float()>;

  struct Dims {
    std::int64_t bsz = 0;
    std::int64_t channels = 0;
    std::int64_t length = 0;
    bool operator==(const Dims&) const = default;
  };

  struct Result {
    std::vector<float> noisyLatent;  // bsz x channels x length, batch-major, then channel, then time
    std::vector<float> latentMask;   // bsz x length
    Dims dims;
  };

  // One batch item per duration (seconds, finite, at most what a 32-bit sample count
  // holds: the synthesiser refuses others). Each value is the cosine branch of
  // Box-Muller over two fresh draws; values past an item's own length are 0. Without a
  // source the system's random generator is used (not seeded).
  static Result sampleNoisyLatent(std::span<const float> durations, int sampleRate, int baseChunkSize,
                                  int chunkCompress, int latentDim, const RandomSource& rng = {});

  // lengths.size() rows of maxLen floats, flat: 1.0 below min(length, maxLen), else 0.0.
  static std::vector<float> mask(const std::vector<std::int64_t>& lengths, std::int64_t maxLen);

  // The system's random generator (getrandom), 24 random bits per float.
  static RandomSource systemRandom();
};

}  // namespace VoxLattice
