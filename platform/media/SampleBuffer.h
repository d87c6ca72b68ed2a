#pragma once
// Audio as the capture side hands it over: a stream description (which may be missing
// when the capture could not tell), a count of frames, and the raw bytes of each plane
// (one plane per channel when planar, one when interleaved).
//
//   platform::media::SampleBuffer captured{.format = AudioFormat{.sampleFormat = SampleFormat::int16,
//                                          .sampleRate = 48000, .channelCount = 2, .interleaved = true},
//                                          .numSamples = 480, .planes = {bytes}};
//   auto pcm = PcmBuffer::make(*captured.format, 480);
//   if (int status = captured.copyPcmData(*pcm); status != 0) ...

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/media/AudioFormat.h"
#include "platform/media/PcmBuffer.h"

namespace platform::media {

struct SampleBuffer {
  std::optional<AudioFormat> format;
  std::int64_t numSamples = 0;  // frames
  std::vector<std::vector<std::byte>> planes;

  // Copies all numSamples frames into `into` (of the same format, with room for them)
  // and sets its frame length. Returns 0, or a negative errno: -EINVAL when the
  // description is missing, the formats differ or the destination is too small,
  // -ENODATA when the planes hold fewer bytes than numSamples frames need.
  int copyPcmData(PcmBuffer& into) const;
};

}  // namespace platform::media
