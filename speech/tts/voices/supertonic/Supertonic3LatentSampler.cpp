/*
 * Builds the random starting latent for a batch of durations: each duration becomes a sample count
 * and then a frame count, the longest sets the time axis, every element is filled from a
 * Box-Muller pair of uniform draws and zeroed past its item's frames, and a matching 0/1 mask is
 * built. The draws come from a supplied source or from a buffered getrandom source.
 */
#include "speech/tts/voices/supertonic/Supertonic3LatentSampler.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <memory>
#include <system_error>

namespace VoxLattice {
namespace {

// Whole samples of a duration; the caller has refused non-finite and oversized ones.
std::int64_t sampleCount(float seconds, int sampleRate) {
  // Truncates toward zero; zero or negative durations give 0 samples.
  const double samples = static_cast<double>(seconds) * sampleRate;
  return samples > 0 ? static_cast<std::int64_t>(samples) : 0;
}

std::int64_t latentLength(std::int64_t samples, std::int64_t chunkSize) {
  // Ceiling division: 52,920 samples over 3,072 per frame is 17.2, so 18 frames.
  return samples <= 0 ? 0 : (samples + chunkSize - 1) / chunkSize;
}

}  // namespace

Supertonic3LatentSampler::RandomSource Supertonic3LatentSampler::systemRandom() {
  // Draws in blocks: one system call per 1,024 floats.
  struct Buffer {
    std::array<std::uint32_t, 1024> words{};
    size_t next = 1024;
  };
  // Held by shared_ptr so every copy of the returned function draws from one buffer instead of
  // replaying the same words.
  auto buffer = std::make_shared<Buffer>();
  return [buffer]() {
    // next starts at 1,024, so the first call fills the buffer.
    if (buffer->next == buffer->words.size()) {
      auto* bytes = reinterpret_cast<unsigned char*>(buffer->words.data());
      size_t filled = 0;
      const size_t total = sizeof(buffer->words);
      // getrandom can return fewer bytes than asked or be interrupted, so it is called until all
      // 4,096 bytes are filled.
      while (filled < total) {
        const ssize_t got = getrandom(bytes + filled, total - filled, 0);
        if (got < 0) {
          if (errno == EINTR) continue;
          throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<size_t>(got);
      }
      buffer->next = 0;
    }
    // The top 24 bits scaled by 2^-24 are exact in a float, giving at most 1 − 2^-24 and never
    // 1.0.
    return static_cast<float>(buffer->words[buffer->next++] >> 8) * 0x1.0p-24f;
  };
}

Supertonic3LatentSampler::Result Supertonic3LatentSampler::sampleNoisyLatent(std::span<const float> durations,
                                                                             int sampleRate, int baseChunkSize,
                                                                             int chunkCompress, int latentDim,
                                                                             const RandomSource& rng) {
  const RandomSource draw = rng ? rng : systemRandom();
  std::int64_t wavLenMax = 0;
  std::vector<std::int64_t> lengths;
  // Samples per latent frame, e.g. 512 × 6 = 3,072.
  const std::int64_t chunkSize = static_cast<std::int64_t>(baseChunkSize) * chunkCompress;
  for (const float duration : durations) {
    const std::int64_t samples = sampleCount(duration, sampleRate);
    wavLenMax = std::max(wavLenMax, samples);
    lengths.push_back(latentLength(samples, chunkSize));
  }
  Result result;
  result.dims = {static_cast<std::int64_t>(durations.size()), static_cast<std::int64_t>(latentDim) * chunkCompress,
                 latentLength(wavLenMax, chunkSize)};
  const auto [bsz, channels, length] = result.dims;
  result.noisyLatent.resize(static_cast<size_t>(bsz * channels * length));
  size_t index = 0;
  for (std::int64_t b = 0; b < bsz; ++b) {
    for (std::int64_t c = 0; c < channels; ++c) {
      for (std::int64_t t = 0; t < length; ++t) {
        // Both draws are taken for every element, padded ones included, so how much a source is
        // consumed does not depend on item lengths.
        const float u1 = draw();
        const float u2 = draw();
        // u1 is floored at 0.0001 to keep log away from 0, which caps a value's magnitude at about
        // sqrt(2 × 9.21) ≈ 4.29.
        const float value = std::cos(6.283185f * u2) * std::sqrt(-2.0f * std::log(std::max(u1, 0.0001f)));
        result.noisyLatent[index++] = t < lengths[static_cast<size_t>(b)] ? value : 0.0f;
      }
    }
  }
  result.latentMask = mask(lengths, length);
  return result;
}

std::vector<float> Supertonic3LatentSampler::mask(const std::vector<std::int64_t>& lengths, std::int64_t maxLen) {
  // A negative maxLen gives zero-width rows; a length above maxLen fills its whole row.
  const std::int64_t width = std::max<std::int64_t>(maxLen, 0);
  std::vector<float> out(lengths.size() * static_cast<size_t>(width), 0.0f);
  for (size_t row = 0; row < lengths.size(); ++row) {
    assert(lengths[row] >= 0 && "Supertonic3LatentSampler::mask: negative length");
    const std::int64_t filled = std::clamp<std::int64_t>(lengths[row], 0, width);
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(row * static_cast<size_t>(width)), filled, 1.0f);
  }
  return out;
}

}  // namespace VoxLattice
