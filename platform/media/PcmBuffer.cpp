/*
 * Builds and reads PCM blocks whose memory is a vector of byte planes, one per channel when planar
 * or one when interleaved. make() checks the format and capacity before the private constructor
 * sizes every plane. floatChannelData() and sampleAsFloat() both locate a sample from the plane
 * layout, one as a typed pointer for float32 and one as a converted value for any sample type.
 */
#include "platform/media/PcmBuffer.h"

#include <cstring>
#include <limits>

namespace platform::media {

std::optional<PcmBuffer> PcmBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
  if (!format.isValid()) return std::nullopt;
  // Capacities above INT32_MAX are refused. A capacity of 0 passes and gives empty planes.
  if (frameCapacity > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
  return PcmBuffer(format, frameCapacity);
}

PcmBuffer::PcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity), planes_(format.planeCount()) {
  // Each plane holds capacity × bytes per plane frame. At 480 frames of stereo float32, that is
  // two planes of 1920 bytes when planar or one of 3840 when interleaved.
  for (auto& plane : planes_) plane.resize(static_cast<std::size_t>(frameCapacity) * format.bytesPerPlaneFrame());
}

float* PcmBuffer::floatChannelData(std::uint32_t channel) {
  // Reuses the const overload and removes the constness from its result.
  return const_cast<float*>(static_cast<const PcmBuffer&>(*this).floatChannelData(channel));
}

const float* PcmBuffer::floatChannelData(std::uint32_t channel) const {
  if (format_.sampleFormat != SampleFormat::float32 || channel >= format_.channelCount) return nullptr;
  // Interleaved channels share plane 0 and start at the channel's offset; stride() gives the step
  // between samples.
  if (format_.interleaved) return reinterpret_cast<const float*>(planes_[0].data()) + channel;
  return reinterpret_cast<const float*>(planes_[channel].data());
}

float PcmBuffer::sampleAsFloat(std::uint32_t channel, std::uint32_t frame) const {
  const std::size_t size = bytesPerSample(format_.sampleFormat);
  // The byte offset of the sample. For interleaved stereo int16, frame 3 of channel 1 is at (3·2 +
  // 1)·2 = 14.
  const std::byte* at =
      format_.interleaved
          ? planes_[0].data() + (static_cast<std::size_t>(frame) * format_.channelCount + channel) * size
          : planes_[channel].data() + static_cast<std::size_t>(frame) * size;
  switch (format_.sampleFormat) {
    case SampleFormat::float32: {
      float v;
      // memcpy reads the value without needing the byte address to be aligned for the sample type.
      std::memcpy(&v, at, sizeof v);
      return v;
    }
    case SampleFormat::float64: {
      double v;
      std::memcpy(&v, at, sizeof v);
      return static_cast<float>(v);
    }
    case SampleFormat::int16: {
      std::int16_t v;
      std::memcpy(&v, at, sizeof v);
      return static_cast<float>(v) * (1.0f / 32768.0f);
    }
    case SampleFormat::int32: {
      std::int32_t v;
      std::memcpy(&v, at, sizeof v);
      // The multiplication is done in double, so 32-bit values keep their precision until the
      // final cast: INT32_MIN gives exactly -1.0.
      return static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0));
    }
  }
  return 0.0f;
}

}  // namespace platform::media
