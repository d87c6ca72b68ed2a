/*
 * Turns a captured block of interleaved 16-bit integer or 32-bit float samples into one mono
 * channel by averaging each frame's channels, and converts the block's host time stamp from
 * nanoseconds to seconds; the two functions share no state.
 */
#include "audio-helper/SampleExtraction.h"

#include <algorithm>
#include <cstring>

namespace audiohelper {

using platform::capture::SampleEncoding;

std::optional<MonoSamples> extractMonoSamples(const platform::capture::CaptureBuffer& buffer,
                                              uint32_t minimumChannels) {
  if (buffer.bytes.empty()) return std::nullopt;
  size_t bytesPerSample = 0;
  if (buffer.encoding == SampleEncoding::int16) {
    bytesPerSample = 2;
  } else if (buffer.encoding == SampleEncoding::float32) {
    bytesPerSample = 4;
  } else {
    return std::nullopt;
  }
  // The largest of the buffer's count, the caller's minimum and 1, so a buffer reporting 0
  // channels reads as mono and the division by divisor never divides by zero.
  const size_t channels = std::max<size_t>({buffer.channels, minimumChannels, 1});
  MonoSamples result;
  result.sampleRate = buffer.sampleRate;
  const size_t samplesInData = buffer.bytes.size() / bytesPerSample;
  // Example: 6 bytes of int16 over 4 channels are 3 samples, less than one frame, so an empty list
  // at the buffer's rate is returned.
  if (samplesInData < channels) return result;
  const size_t frames = samplesInData / channels;
  result.samples.resize(frames);
  const std::byte* data = buffer.bytes.data();
  const float divisor = static_cast<float>(channels);
  // The bytes need not be aligned for the sample type: read through memcpy.
  for (size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (size_t c = 0; c < channels; ++c) {
      const std::byte* at = data + (f * channels + c) * bytesPerSample;
      if (bytesPerSample == 4) {
        float value;
        std::memcpy(&value, at, sizeof value);
        sum += value;
      } else {
        int16_t value;
        std::memcpy(&value, at, sizeof value);
        sum += static_cast<float>(value) / 32767.0f;
      }
    }
    result.samples[f] = sum / divisor;
  }
  return result;
}

std::optional<double> sampleBufferPresentationTimeSeconds(const platform::capture::CaptureBuffer& buffer) {
  if (!buffer.hostTimeNanoseconds) return std::nullopt;
  return static_cast<double>(*buffer.hostTimeNanoseconds) / 1e9;
}

}  // namespace audiohelper
