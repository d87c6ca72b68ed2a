#pragma once
// A block of PCM audio in memory: a format, a capacity in frames and the number of
// frames that hold audio. Frame counts are 32-bit, like the buffers audio APIs hand over.
//
//   auto buffer = platform::media::PcmBuffer::make({.sampleRate = 48000, .channelCount = 2}, 480);
//   float* left = buffer->floatChannelData(0);   // planar float32: one plane per channel
//   ...; buffer->setFrameLength(480);

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/media/AudioFormat.h"

namespace platform::media {

class PcmBuffer {
 public:
  // Absent when the format is invalid or the capacity does not fit in memory terms
  // (more than 2^31 - 1 frames). A capacity of 0 is allowed.
  static std::optional<PcmBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);

  const AudioFormat& format() const { return format_; }
  std::uint32_t frameCapacity() const { return frameCapacity_; }
  std::uint32_t frameLength() const { return frameLength_; }
  // Frames past the capacity are clamped to it.
  void setFrameLength(std::uint32_t frames) { frameLength_ = frames < frameCapacity_ ? frames : frameCapacity_; }

  std::uint32_t planeCount() const { return format_.planeCount(); }
  std::byte* plane(std::uint32_t index) { return planes_[index].data(); }
  const std::byte* plane(std::uint32_t index) const { return planes_[index].data(); }

  // Channel `channel`'s samples for float32 audio: its own plane when planar, or the
  // interleaved plane offset by the channel (stride channelCount). Null for other types.
  float* floatChannelData(std::uint32_t channel);
  const float* floatChannelData(std::uint32_t channel) const;
  // Distance between consecutive samples of one channel, in samples.
  std::uint32_t stride() const { return format_.interleaved ? format_.channelCount : 1; }

  // Sample `frame` of `channel` as a float in [-1, 1] scale, whatever the sample type.
  float sampleAsFloat(std::uint32_t channel, std::uint32_t frame) const;

 private:
  PcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity);

  AudioFormat format_;
  std::uint32_t frameCapacity_ = 0;
  std::uint32_t frameLength_ = 0;
  std::vector<std::vector<std::byte>> planes_;
};

}  // namespace platform::media
