/*
 * Gives sample sizes, the validity range and the message text for AudioFormat. PcmBuffer relies on
 * isValid() and bytesPerSample() to size its planes.
 */
#include "platform/media/AudioFormat.h"

#include <cmath>
#include <cstdio>

namespace platform::media {

// A value outside the enum falls back to 4 bytes, the size of float32.
std::size_t bytesPerSample(SampleFormat format) {
  switch (format) {
    case SampleFormat::float32: return 4;
    case SampleFormat::float64: return 8;
    case SampleFormat::int16: return 2;
    case SampleFormat::int32: return 4;
  }
  return 4;
}

bool AudioFormat::isValid() const {
  // std::isfinite rejects NaN and infinities, which would otherwise slip past the ordered
  // comparisons.
  return std::isfinite(sampleRate) && sampleRate > 0 && sampleRate <= kMaxSampleRate && channelCount >= 1 &&
         channelCount <= kMaxChannels;
}

std::string AudioFormat::description() const {
  const char* type = "Float32";
  switch (sampleFormat) {
    case SampleFormat::float32: type = "Float32"; break;
    case SampleFormat::float64: type = "Float64"; break;
    case SampleFormat::int16: type = "Int16"; break;
    case SampleFormat::int32: type = "Int32"; break;
  }
  char text[128];
  // "%g" prints whole rates without decimals (44100) and keeps any fraction (22050.5).
  std::snprintf(text, sizeof text, "%u ch, %g Hz, %s, %s", channelCount, sampleRate, type,
                interleaved ? "interleaved" : "deinterleaved");
  return text;
}

}  // namespace platform::media
