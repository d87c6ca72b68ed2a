/*
 * Turns audio files, PCM buffers, captured sample buffers and float arrays into mono float32
 * samples at the target rate. Files stream block by block through one resampler that also mixes
 * the channels. In-memory buffers go through convertBuffer, which hands one or two channels to the
 * platform resampler and three or more to linearResample, a channel average followed by linear
 * interpolation. Resampler failures surface as AudioConverterError conversionFailed; failures to
 * open or read a file pass through as MediaError.
 */
#include "speech/foundation/AudioConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/media/AudioFile.h"
#include "platform/media/MediaError.h"
#include "platform/media/Resampler.h"
#include "speech/foundation/NumberText.h"

namespace VoxLattice {

using platform::media::AudioFile;
using platform::media::AudioFormat;
using platform::media::MediaError;
using platform::media::PcmBuffer;
using platform::media::Resampler;
using platform::media::SampleBuffer;
using platform::media::SampleFormat;

namespace {

// Extra frames of room added to every output bound in the streaming path, and the frame capacity
// of each drain buffer in convertBuffer; draining loops until a call yields nothing, so this only
// sets how many calls that takes.
constexpr std::uint32_t kDrainFrames = 4096;
// A length stated by a file header is only a hint: never reserve more than this up
// front (about 2.3 hours at 16 kHz), however large the header claims the file is.
constexpr std::size_t kMaxReservedSamples = std::size_t{1} << 27;

// Planar single-channel float32, the shape the streaming and array paths ask the resampler for, so
// that channel 0 holds the whole result.
AudioFormat monoFloat(double sampleRate) {
  return AudioFormat{
      .sampleFormat = SampleFormat::float32, .sampleRate = sampleRate, .channelCount = 1, .interleaved = false};
}

// Appends up to `frames` samples of channel 0 of planar float output.
void appendChannel0(std::vector<float>& out, const PcmBuffer& buffer) {
  // Reads frameLength contiguous floats from channel 0, so the buffer must be planar for the copy
  // to be one channel; a missing channel or zero frames appends nothing.
  const float* data = buffer.floatChannelData(0);
  if (data == nullptr || buffer.frameLength() == 0) return;
  out.insert(out.end(), data, data + buffer.frameLength());
}

}  // namespace

AudioConverter::AudioConverter(std::optional<AudioFormat> targetFormat, bool debug)
    : logger_("AudioConverter"), targetFormat_(targetFormat.value_or(monoFloat(16000.0))), debug_(debug) {
  // The check runs on the resolved format, so AudioConverter(0.0) throws failedToCreateConverter
  // here rather than at first use.
  if (!targetFormat_.isValid()) throw AudioConverterError::failedToCreateConverter();
}

AudioConverter::AudioConverter(double sampleRate, bool debug) : AudioConverter(monoFloat(sampleRate), debug) {}

void AudioConverter::checkSourceSampleRate(double rate) {
  // Written as a negated range test so that NaN, for which every comparison is false, is refused
  // too; both bounds are inclusive: 1000 and 768000 pass, 999 does not.
  if (!(rate >= kMinSourceSampleRate && rate <= kMaxSourceSampleRate)) {
    throw AudioConverterError::unsupportedSampleRate(rate, kMinSourceSampleRate, kMaxSourceSampleRate);
  }
}

bool AudioConverter::isTargetFormat(const AudioFormat& format) const { return format == targetFormat_; }

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& path) const {
  AudioFile file = AudioFile::open(path);
  const AudioFormat format = file.processingFormat();
  const double rate = format.sampleRate;
  checkSourceSampleRate(rate);
  const double targetRate = targetFormat_.sampleRate;
  // About one second per block, never less than 4096 frames.
  const auto blockFrames = static_cast<std::uint32_t>(std::max(4096.0, std::floor(rate)));
  auto block = PcmBuffer::make(format, blockFrames);
  if (!block) throw AudioConverterError::failedToCreateBuffer();

  std::vector<float> samples;
  // Capacity hint: the header's length scaled by the rate ratio, with a negative length counted as
  // 0. For example, 88200 frames at 44.1 kHz to 16 kHz reserves 32000; the kMaxReservedSamples cap
  // applies after the scaling.
  const double expected = std::ceil(static_cast<double>(std::max<std::int64_t>(file.length(), 0)) * targetRate / rate);
  samples.reserve(static_cast<std::size_t>(std::min(expected, static_cast<double>(kMaxReservedSamples))));

  // Fast path: mono audio already at the target rate is copied block by block with no resampler,
  // so its samples come out unchanged.
  if (format.channelCount == 1 && rate == targetRate) {
    while (file.read(*block, blockFrames) > 0) appendChannel0(samples, *block);
    return samples;
  }
  // One streaming pass mixes the channels to one and converts the rate, so the whole
  // signal is resampled once (no seams between blocks) without holding it twice.
  const auto resampler = Resampler::make(format, monoFloat(targetRate), Resampler::Quality::mastering);
  if (!resampler) throw AudioConverterError::failedToCreateConverter();
  // Grows samples by the most this call can produce, lets the resampler write straight into the
  // vector's tail, then shrinks it to what was written. The output pointer is taken after the
  // resize because growing may move the data. A null input passes no frames and is how the
  // resampler is drained after the last block.
  auto convertInto = [&](const PcmBuffer* input) {
    const std::int64_t bound = resampler->maxOutputFrames(input ? input->frameLength() : 0) + kDrainFrames;
    const std::size_t before = samples.size();
    samples.resize(before + static_cast<std::size_t>(bound));
    std::byte* out[] = {reinterpret_cast<std::byte*>(samples.data() + before)};
    std::vector<const std::byte*> in;
    if (input) {
      // Every plane of the block is passed, so both planar and interleaved layouts reach the
      // resampler.
      for (std::uint32_t p = 0; p < input->planeCount(); ++p) in.push_back(input->plane(p));
    }
    std::uint32_t written = 0;
    try {
      written = resampler->convert(input ? in.data() : nullptr, input ? input->frameLength() : 0, out,
                                   static_cast<std::uint32_t>(bound));
    } catch (const MediaError& e) {
      // Resampler failures become conversionFailed carrying the resampler's message.
      throw AudioConverterError::conversionFailed(e.what());
    }
    samples.resize(before + written);
    return written;
  };
  while (file.read(*block, blockFrames) > 0) convertInto(&*block);
  // After the last block, drain calls repeat until one writes nothing, so the filter's tail
  // reaches the output.
  while (convertInto(nullptr) > 0) {
  }
  return samples;
}

std::vector<float> AudioConverter::resampleBuffer(const PcmBuffer& buffer) const {
  // Any difference from the target format, even in layout or sample type alone, sends the buffer
  // through convertBuffer; only an exact match is copied.
  if (!isTargetFormat(buffer.format())) return convertBuffer(buffer, targetFormat_);
  std::vector<float> samples;
  const float* data = buffer.floatChannelData(0);
  if (data == nullptr || buffer.frameLength() == 0) return samples;
  samples.resize(buffer.frameLength());
  // The stride steps over interleaved frames; with stride 1 the channel is contiguous and one
  // memcpy is enough.
  const std::uint32_t stride = buffer.stride();
  if (stride == 1) {
    std::memcpy(samples.data(), data, samples.size() * sizeof(float));
  } else {
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = data[i * stride];
  }
  return samples;
}

std::vector<float> AudioConverter::resample(std::span<const float> samples, double sampleRate) const {
  if (samples.empty()) return {};
  // Empty input and equal rates return before any range check; only a change of rate reaches
  // checkSourceSampleRate, inside convertBuffer.
  if (sampleRate == targetFormat_.sampleRate) return {samples.begin(), samples.end()};
  return resampleWithAVAudio(samples, sampleRate, targetFormat_.sampleRate);
}

std::vector<float> AudioConverter::resampleWithAVAudio(std::span<const float> samples, double sourceRate,
                                                       double destinationRate) const {
  const AudioFormat source = monoFloat(sourceRate);
  // A rate that makes an invalid format, such as 0, fails here with failedToCreateSourceFormat,
  // before convertBuffer's range check could report unsupportedSampleRate.
  if (!source.isValid()) throw AudioConverterError::failedToCreateSourceFormat();
  // Frame counts are 32-bit, so longer arrays are refused as failedToCreateBuffer before anything
  // is allocated.
  if (samples.size() > std::numeric_limits<std::uint32_t>::max()) throw AudioConverterError::failedToCreateBuffer();
  auto buffer = PcmBuffer::make(source, static_cast<std::uint32_t>(samples.size()));
  if (!buffer) throw AudioConverterError::failedToCreateBuffer();
  if (!samples.empty()) std::memcpy(buffer->floatChannelData(0), samples.data(), samples.size_bytes());
  // The length is set after the copy so that the buffer reports every copied sample as a frame.
  buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
  const AudioFormat destination = monoFloat(destinationRate);
  if (!destination.isValid()) throw AudioConverterError::failedToCreateSourceFormat();
  return convertBuffer(*buffer, destination);
}

std::vector<float> AudioConverter::convertBuffer(const PcmBuffer& buffer, const AudioFormat& destination) const {
  const AudioFormat& source = buffer.format();
  checkSourceSampleRate(source.sampleRate);
  // Three or more channels skip the platform resampler even with zero frames; linearResample then
  // returns an empty result.
  if (source.channelCount >= 3) return linearResample(buffer, destination);
  const std::uint32_t frames = buffer.frameLength();
  if (frames == 0) return {};
  // Keeps the destination's rate and channel count but always asks for planar float32, so
  // appendChannel0 can read channel 0 directly.
  const AudioFormat output{.sampleFormat = SampleFormat::float32,
                           .sampleRate = destination.sampleRate,
                           .channelCount = destination.channelCount,
                           .interleaved = false};
  const auto resampler = Resampler::make(source, output, Resampler::Quality::mastering);
  if (!resampler) throw AudioConverterError::failedToCreateConverter();

  // Expected output size: 44100 frames from 44.1 kHz to 16 kHz gives 16000. The int32 limit bounds
  // what a frame count can hold, and the output buffer gets at least one frame of capacity.
  const double capacity = std::ceil(destination.sampleRate / source.sampleRate * static_cast<double>(frames));
  if (capacity > static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    throw AudioConverterError::failedToCreateBuffer();
  }
  auto out = PcmBuffer::make(output, static_cast<std::uint32_t>(std::max(capacity, 1.0)));
  if (!out) throw AudioConverterError::failedToCreateBuffer();
  std::vector<float> samples;
  samples.reserve(static_cast<std::size_t>(capacity));
  try {
    // The whole input goes in as one call into one output buffer of `capacity` frames; whatever
    // the filter still holds comes out in the drain loop below.
    resampler->convert(&buffer, *out);
    appendChannel0(samples, *out);
    // Drain what the rate filter still holds after the single input block.
    auto drain = PcmBuffer::make(output, kDrainFrames);
    if (!drain) throw AudioConverterError::failedToCreateBuffer();
    while (resampler->convert(nullptr, *drain) > 0) appendChannel0(samples, *drain);
  } catch (const MediaError& e) {
    throw AudioConverterError::conversionFailed(e.what());
  }
  // In debug mode, logs the input and output counts and their ratio; 44100 to 16000 samples gives
  // a ratio of about 0.3628.
  if (debug_) {
    logger_.debug(
        "Audio conversion: " + std::to_string(frames) + " samples \u2192 " + std::to_string(samples.size()) +
        " samples, ratio: " + shortestNumberText(static_cast<double>(samples.size()) / static_cast<double>(frames)));
  }
  return samples;
}

std::vector<float> AudioConverter::linearResample(const PcmBuffer& buffer, const AudioFormat& destination) const {
  const AudioFormat& source = buffer.format();
  const std::uint32_t channels = source.channelCount;
  const std::size_t frames = buffer.frameLength();
  // Any sample type is read as float; the average is taken in single precision, in
  // channel order, and scaled by 1 / channels.
  std::vector<float> mono(frames, 0.0f);
  const float scale = 1.0f / static_cast<float>(channels);
  if (source.sampleFormat == SampleFormat::float32) {
    const std::uint32_t stride = buffer.stride();
    for (std::size_t i = 0; i < frames; ++i) {
      float sum = 0.0f;
      // Interleaved float data is reached through the stride, and planar data through a stride of
      // 1; other sample types go through sampleAsFloat below.
      for (std::uint32_t c = 0; c < channels; ++c) sum += buffer.floatChannelData(c)[i * stride];
      mono[i] = sum * scale;
    }
  } else {
    for (std::size_t i = 0; i < frames; ++i) {
      float sum = 0.0f;
      for (std::uint32_t c = 0; c < channels; ++c) sum += buffer.sampleAsFloat(c, static_cast<std::uint32_t>(i));
      mono[i] = sum * scale;
    }
  }
  // At the same rate, the channel average is the result, with no interpolation.
  if (source.sampleRate == destination.sampleRate) return mono;

  const double ratio = source.sampleRate / destination.sampleRate;
  // Output length is frames divided by the rate ratio, truncated. 30 frames from 48 kHz to 16 kHz
  // (ratio 3) give 10; 3 frames from 16 kHz to 32 kHz (ratio 0.5) give 6. The negated test below
  // also refuses NaN.
  const double count = std::trunc(static_cast<double>(frames) / ratio);
  if (!(count <= static_cast<double>(std::numeric_limits<std::int32_t>::max()))) {
    throw AudioConverterError::failedToCreateBuffer();
  }
  std::vector<float> out(static_cast<std::size_t>(count), 0.0f);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Output i samples source position ratio * i and blends the two neighbours by its fraction. At
    // ratio 0.5 with mono {0, 4, 8}, positions 0, 0.5, 1 and 1.5 give 0, 2, 4 and 6. Positions 2
    // and 2.5 have no right neighbour, so both hold mono[2] = 8.
    const double position = ratio * static_cast<double>(i);
    const auto k = static_cast<std::size_t>(position);
    const auto fraction = static_cast<float>(position - static_cast<double>(k));
    if (k + 1 < frames) {
      out[i] = (1.0f - fraction) * mono[k] + fraction * mono[k + 1];
    } else if (k + 1 == frames) {
      out[i] = mono[k];
    }
  }
  if (debug_) {
    logger_.debug("Manual resampling: " + std::to_string(channels) + " channels \u2192 mono, " +
                  shortestNumberText(source.sampleRate) + "Hz \u2192 " + shortestNumberText(destination.sampleRate) +
                  "Hz");
  }
  return out;
}

std::vector<float> AudioConverter::resampleSampleBuffer(const SampleBuffer& sampleBuffer) const {
  const PcmBuffer buffer = extractAVAudioPCMBuffer(sampleBuffer);
  // The captured buffer keeps its own format, so even captured audio already in the target format
  // is run through convertBuffer and its range check.
  return convertBuffer(buffer, targetFormat_);
}

PcmBuffer AudioConverter::extractAVAudioPCMBuffer(const SampleBuffer& sampleBuffer) const {
  // Checks run in order: a missing format, then an invalid format, then a frame count outside the
  // int32 range, each with its own error kind.
  if (!sampleBuffer.format) throw AudioConverterError::sampleBufferFormatMissing();
  if (!sampleBuffer.format->isValid()) throw AudioConverterError::failedToCreateSourceFormat();
  if (sampleBuffer.numSamples < 0 || sampleBuffer.numSamples > std::numeric_limits<std::int32_t>::max()) {
    throw AudioConverterError::failedToCreateBuffer();
  }
  auto buffer = PcmBuffer::make(*sampleBuffer.format, static_cast<std::uint32_t>(sampleBuffer.numSamples));
  if (!buffer) throw AudioConverterError::failedToCreateBuffer();
  // Zero samples skip the copy and return an empty buffer of the captured format; a nonzero copy
  // status is reported unchanged through sampleBufferCopyFailed.
  if (sampleBuffer.numSamples > 0) {
    if (const int status = sampleBuffer.copyPcmData(*buffer); status != 0) {
      throw AudioConverterError::sampleBufferCopyFailed(status);
    }
  }
  return std::move(*buffer);
}

}  // namespace VoxLattice
