#pragma once
// The description of PCM audio: sample type, rate, channel count and layout in memory.
//
//   const platform::media::AudioFormat mono16k{.sampleRate = 16000};   // float32, 1 ch, planar
//   if (!mono16k.isValid()) ...
//
// Non-interleaved ("planar") audio keeps one plane per channel; interleaved audio keeps
// one plane with the channels of each frame side by side.

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::media {

enum class SampleFormat : std::uint8_t { float32, float64, int16, int32 };

// Bytes of one sample of one channel.
std::size_t bytesPerSample(SampleFormat format);

struct AudioFormat {
  // The largest channel count any converter here accepts.
  static constexpr std::uint32_t kMaxChannels = 64;
  // Rates above this are refused as nonsense (no audio device or file runs that fast).
  static constexpr double kMaxSampleRate = 1.0e7;

  SampleFormat sampleFormat = SampleFormat::float32;
  double sampleRate = 16000.0;
  std::uint32_t channelCount = 1;
  bool interleaved = false;

  // A finite rate in (0, kMaxSampleRate] and 1...kMaxChannels channels.
  bool isValid() const;
  // Planes in memory: one per channel when planar, one when interleaved.
  std::uint32_t planeCount() const { return interleaved ? 1 : channelCount; }
  // Bytes of one frame within one plane.
  std::size_t bytesPerPlaneFrame() const { return bytesPerSample(sampleFormat) * (interleaved ? channelCount : 1); }
  // For messages: "2 ch, 44100 Hz, Float32, deinterleaved".
  std::string description() const;

  bool operator==(const AudioFormat&) const = default;
};

}  // namespace platform::media
