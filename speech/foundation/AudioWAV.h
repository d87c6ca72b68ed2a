#pragma once
// Mono float samples as the bytes of a 16-bit PCM WAV file (44-byte header), peak
// normalised so that the loudest sample reaches full scale.
//
//   std::vector<std::uint8_t> wav = VoxLattice::AudioWAV::data(samples, 24000.0);

#include <cstdint>
#include <span>
#include <vector>

namespace VoxLattice {

class AudioWAV {
 public:
  AudioWAV() = delete;

  // Throws AudioConverterError::conversionFailed when the rate is not in (0, 2^31) or
  // the data would not fit the format's 32-bit sizes. A NaN sample is written as 0
  // and does not count towards the peak.
  static std::vector<std::uint8_t> data(std::span<const float> samples, double sampleRate);
};

}  // namespace VoxLattice
