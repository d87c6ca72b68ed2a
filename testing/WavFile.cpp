/*
 * Writes a WAV header for one channel of 16-bit PCM, then the float samples converted to 16-bit
 * integers.
 */
#include "testing/WavFile.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <stdexcept>

namespace voxl::testing {

void writePcm16Wav(const std::filesystem::path& file, const std::vector<float>& samples, int sampleRate) {
  std::ofstream out(file, std::ios::binary);
  const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  const auto rate = static_cast<std::uint32_t>(sampleRate);
  out.write("RIFF", 4);
  // The RIFF size counts everything after these 8 bytes: the 36 header bytes that follow plus the
  // data.
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  // The fmt chunk: size 16, PCM format 1, one channel, the rate, bytes per second (rate × 2),
  // block align 2 and 16 bits.
  u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
  out.write("data", 4);
  u32(bytes);
  std::vector<std::int16_t> pcm(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // For example 0.5 × 32767 = 16383.5 rounds to 16384, and 1.5 is first clamped to 1, giving
    // 32767.
    pcm[i] = static_cast<std::int16_t>(std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f));
  }
  out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(bytes));
  if (!out) throw std::runtime_error("Could not write " + file.string());
}

}  // namespace voxl::testing
