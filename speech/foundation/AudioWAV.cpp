#include "speech/foundation/AudioWAV.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "speech/foundation/AudioConverterError.h"

namespace VoxLattice {

namespace {

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void putText(std::vector<std::uint8_t>& out, const char* text) { out.insert(out.end(), text, text + 4); }

}  // namespace

std::vector<std::uint8_t> AudioWAV::data(std::span<const float> samples, double sampleRate) {
  if (!(sampleRate > 0.0 && sampleRate < 2147483648.0)) {
    throw AudioConverterError::conversionFailed("WAV sample rate out of range: " + std::to_string(sampleRate));
  }
  const std::uint64_t dataBytes = 2 * static_cast<std::uint64_t>(samples.size());
  if (dataBytes + 36 > std::numeric_limits<std::uint32_t>::max()) {
    throw AudioConverterError::conversionFailed("too many samples for a WAV file: " + std::to_string(samples.size()));
  }
  // Only finite samples set the peak: a NaN would make every sample NaN (written as
  // full scale), an infinity would scale everything else to silence. NaN is written as
  // silence, an infinity clips.
  float peak = 0.0f;
  for (float v : samples) {
    if (std::isfinite(v)) peak = std::max(peak, std::abs(v));
  }
  const auto rate = static_cast<std::uint32_t>(sampleRate);
  const auto byteRate = static_cast<std::uint32_t>(sampleRate * 2.0);

  std::vector<std::uint8_t> out;
  out.reserve(44 + dataBytes);
  putText(out, "RIFF");
  put32(out, static_cast<std::uint32_t>(dataBytes + 36));
  putText(out, "WAVE");
  putText(out, "fmt ");
  put32(out, 16);
  put16(out, 1);  // PCM
  put16(out, 1);  // mono
  put32(out, rate);
  put32(out, byteRate);
  put16(out, 2);   // block align
  put16(out, 16);  // bits per sample
  putText(out, "data");
  put32(out, static_cast<std::uint32_t>(dataBytes));
  for (float v : samples) {
    if (peak > 0.0f) v /= peak;
    std::int16_t value = 0;
    if (std::isnan(v)) {
      value = 0;
    } else if (v >= 1.0f) {
      value = 32767;
    } else {
      value = static_cast<std::int16_t>(std::max(v, -1.0f) * 32767.0f);
    }
    put16(out, static_cast<std::uint16_t>(value));
  }
  return out;
}

}  // namespace VoxLattice
