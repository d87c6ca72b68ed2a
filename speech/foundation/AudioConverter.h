#pragma once
// The entrance of audio into the speech package: files, PCM buffers, captured sample
// buffers and sample arrays become mono float32 samples at one target rate (16 kHz
// unless asked otherwise).
//
//   const VoxLattice::AudioConverter converter;           // 16 kHz mono float32
//   std::vector<float> samples = converter.resampleAudioFile("meeting.m4a");
//   std::vector<float> voice = AudioConverter(24000.0).resample(input, 44100.0);
//
// Every failure throws (AudioConverterError, or platform::media::MediaError for a file
// that cannot be opened or read); nothing returns a partial result. Empty input gives
// an empty array. A converter holds no mutable state: one may serve many threads.

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "platform/media/AudioFormat.h"
#include "platform/media/PcmBuffer.h"
#include "platform/media/SampleBuffer.h"
#include "speech/foundation/AppLogger.h"
#include "speech/foundation/AudioConverterError.h"

namespace VoxLattice {

class AudioConverter {
 public:
  // Without a format: float32, 16000 Hz, 1 channel, not interleaved. Throws
  // failedToCreateConverter for a format with an invalid rate or channel count.
  explicit AudioConverter(std::optional<platform::media::AudioFormat> targetFormat = std::nullopt, bool debug = false);
  // Float32, 1 channel, not interleaved, at `sampleRate` Hz.
  explicit AudioConverter(double sampleRate, bool debug = false);

  const platform::media::AudioFormat& targetFormat() const { return targetFormat_; }

  // The source rates audio may have. Below, a few bytes of input would become gigabytes
  // at the target rate; above, no recording device goes.
  static constexpr double kMinSourceSampleRate = 1000;
  static constexpr double kMaxSourceSampleRate = 768000;
  // Throws unsupportedSampleRate for a rate outside that range.
  static void checkSourceSampleRate(double rate);

  // The whole file as target-rate mono samples. The file's channels are averaged to
  // one, then the signal is resampled once, with the high-precision filter.
  std::vector<float> resampleAudioFile(const std::filesystem::path& path) const;
  // A buffer in the target format is copied out; any other is converted.
  std::vector<float> resampleBuffer(const platform::media::PcmBuffer& buffer) const;
  // Mono samples at `sampleRate` Hz to the target rate.
  std::vector<float> resample(std::span<const float> samples, double sampleRate) const;
  // Captured audio: copied into a PCM buffer, then converted like resampleBuffer().
  std::vector<float> resampleSampleBuffer(const platform::media::SampleBuffer& sampleBuffer) const;
  // Captured audio as a PCM buffer of its own format.
  platform::media::PcmBuffer extractAVAudioPCMBuffer(const platform::media::SampleBuffer& sampleBuffer) const;
  // Mono samples from one rate to another with the high-precision rate conversion;
  // the callers deal with empty input and equal rates themselves.
  std::vector<float> resampleWithAVAudio(std::span<const float> samples, double sourceRate,
                                         double destinationRate) const;

 private:
  bool isTargetFormat(const platform::media::AudioFormat& format) const;
  std::vector<float> convertBuffer(const platform::media::PcmBuffer& buffer,
                                   const platform::media::AudioFormat& destination) const;
  std::vector<float> linearResample(const platform::media::PcmBuffer& buffer,
                                    const platform::media::AudioFormat& destination) const;

  AppLogger logger_;
  platform::media::AudioFormat targetFormat_;
  bool debug_;
};

}  // namespace VoxLattice
