/*
 * Builds a PocketTTS voice from a recording or from raw samples, and stores or reads it as a flat
 * file. A file goes through loadAudio, which decodes it block by block, mixes it down to mono,
 * stops shortly after 10 s and resamples it to 24 kHz. encode then pads or cuts the samples to the
 * encoder's fixed input, runs the model and keeps only the conditioning frames that cover real
 * audio, which extractConditioning copies out as float32. saveVoice and loadVoice write and read
 * those values as little-endian 32-bit words, byte by byte, so the file layout does not depend on
 * the host's byte order.
 */
#include "speech/tts/pockettts/PocketTtsVoiceCloner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/media/AudioFile.h"
#include "platform/media/PcmBuffer.h"
#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/ml/MLMultiArrayDataType.h"
#include "speech/foundation/AudioConverter.h"
#include "speech/tts/pockettts/PocketTTSError.h"
#include "speech/tts/pockettts/PocketTtsConstants.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using platform::media::AudioFile;
using platform::media::PcmBuffer;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// Source audio decoded beyond the 10 s that are kept, so that the resampler's filter
// sees the same neighbourhood at the cut as it would in the whole recording.
constexpr double kResamplerMarginSeconds = 0.25;

// Formats a duration with one decimal for log and error text; snprintf cuts anything longer than
// the buffer.
std::string oneDecimal(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

struct LoadedAudio {
  std::vector<float> samples;  // at 24 kHz, at most the first 10 s plus a margin
  double wholeDuration = 0.0;  // seconds of the whole file
};

// Decodes in blocks of at least 4096 frames and at least one second (44100 frames at 44.1 kHz).
// Each block's channels are summed into a mono buffer and divided by the channel count, so
// channels of 0.6 and 0.2 give 0.4. Resampling to 24 kHz follows. Any exception, including the
// ones thrown here, is rethrown wrapped with the load-failure prefix.
LoadedAudio loadAudio(const fs::path& path) {
  try {
    AudioFile file = AudioFile::open(path);
    const platform::media::AudioFormat format = file.processingFormat();
    const double rate = format.sampleRate;
    const std::uint32_t channels = format.channelCount;
    const auto blockFrames = static_cast<std::uint32_t>(std::max(4096.0, std::floor(rate)));
    auto block = PcmBuffer::make(format, blockFrames);
    if (!block) throw PocketTTSError::processingFailed("Failed to create an audio buffer");
    // The number of source-rate frames after which reading stops: the 10 s kept plus the resampler
    // margin, rounded up, so 452025 at 44.1 kHz.
    const auto limit = static_cast<std::size_t>(
        std::ceil((PocketTtsVoiceCloner::maxDurationSeconds + kResamplerMarginSeconds) * rate));

    std::vector<float> mono;
    bool truncated = false;
    // Reading ends once read reports no frames placed in the block.
    while (file.read(*block, blockFrames) > 0) {
      const std::uint32_t frames = block->frameLength();
      const std::size_t before = mono.size();
      // The new frames start at zero so that each channel can be added in.
      mono.resize(before + frames, 0.0f);
      for (std::uint32_t ch = 0; ch < channels; ++ch) {
        const float* data = block->floatChannelData(ch);
        const std::uint32_t stride = block->stride();
        // A channel's samples lie stride apart in the block's data, so this one loop handles them
        // whatever the stride.
        for (std::uint32_t i = 0; i < frames; ++i) mono[before + i] += data[static_cast<std::size_t>(i) * stride];
      }
      if (channels > 1) {
        const float scale = 1.0f / static_cast<float>(channels);
        for (std::size_t i = before; i < mono.size(); ++i) mono[i] *= scale;
      }
      // Checked only after the whole block is mixed, so the buffer can pass the limit by less than
      // one block.
      if (mono.size() >= limit) {
        truncated = true;
        break;
      }
    }
    const double decodedDuration = static_cast<double>(mono.size()) / rate;
    // The length the file reports, counted in source frames; a negative value is treated as zero.
    const double statedDuration = static_cast<double>(std::max<std::int64_t>(file.length(), 0)) / rate;
    LoadedAudio loaded;
    loaded.samples = AudioConverter(static_cast<double>(PocketTtsVoiceCloner::sampleRate)).resample(mono, rate);
    if (loaded.samples.empty()) throw PocketTTSError::processingFailed("Audio file contains no samples");
    // When reading stopped early, the decoded part is shorter than the file, so the larger of it
    // and the stated length is logged. Otherwise the resampled sample count at 24 kHz gives the
    // duration.
    loaded.wholeDuration = truncated ? std::max(decodedDuration, statedDuration)
                                     : static_cast<double>(loaded.samples.size()) / PocketTtsVoiceCloner::sampleRate;
    return loaded;
  } catch (const std::exception& error) {
    throw PocketTTSError::processingFailed(std::string("Failed to load audio file: ") + error.what());
  }
}

// The first frames × dim values of the conditioning as float32. The shape's batch may be
// empty, so the element count, not the frame count, says what may be read.
std::vector<float> extractConditioning(const MLMultiArray& output, std::int64_t frames, std::int64_t dim) {
  // For 13 frames of width 1024 this is 13312 values; an empty-batch output holds 0 values and
  // fails this check.
  const auto count = static_cast<std::size_t>(frames * dim);
  if (count > static_cast<std::size_t>(output.count())) {
    throw PocketTTSError::processingFailed("Conditioning output holds " + std::to_string(output.count()) +
                                           " values, fewer than " + std::to_string(count));
  }
  // A non-contiguous output is copied so that the first count values can be read as one row-major
  // run.
  const MLMultiArray array = output.isContiguous() ? output : output.contiguousCopy();
  std::vector<float> values(count);
  // Half-precision values are widened. Any other type that passed encode's check is float32 and is
  // copied as is.
  if (array.dataType() == MLMultiArrayDataType::float16) {
    platform::ml::convertFloat16ToFloat(std::span<const std::uint16_t>(array.data<std::uint16_t>(), count), values);
  } else {
    std::memcpy(values.data(), array.data<float>(), count * sizeof(float));
  }
  return values;
}

// Rejects less than 1 s (24000 samples). It zero-fills a [1, 1, 240000] float32 input and copies
// at most 240000 samples into it, so longer input is cut and shorter input padded. The output must
// be rank 3, float16 or float32 and 1024 wide. Its frame count is capped by the frames that real
// samples reach.
PocketTtsVoiceData encode(std::span<const float> samples, double wholeDuration, const platform::ml::MLModel& encoder) {
  const double duration = static_cast<double>(samples.size()) / PocketTtsVoiceCloner::sampleRate;
  if (duration < PocketTtsVoiceCloner::minDurationSeconds) {
    throw PocketTTSError::processingFailed("Audio too short for voice cloning: " + oneDecimal(duration) +
                                           "s (minimum 1.0s required)");
  }
  const std::size_t used = std::min<std::size_t>(samples.size(), PocketTtsVoiceCloner::encoderInputSamples);
  PocketTtsVoiceCloner::logger().info("Encoding " + std::to_string(used) + " samples (" + oneDecimal(wholeDuration) +
                                      "s) padded/truncated to " +
                                      std::to_string(PocketTtsVoiceCloner::encoderInputSamples));
  MLMultiArray audio({1, 1, PocketTtsVoiceCloner::encoderInputSamples}, MLMultiArrayDataType::float32);
  float* input = audio.data<float>();
  std::fill_n(input, PocketTtsVoiceCloner::encoderInputSamples, 0.0f);
  std::memcpy(input, samples.data(), used * sizeof(float));

  const platform::ml::MLDictionaryFeatureProvider features({{"audio", platform::ml::MLFeatureValue(audio)}});
  const platform::ml::MLDictionaryFeatureProvider result = encoder.prediction(features);
  const auto value = result.featureValue("conditioning");
  const std::optional<MLMultiArray> conditioning = value ? value->multiArrayValue() : std::nullopt;
  if (!conditioning) throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
  const std::vector<std::int64_t>& shape = conditioning->shape();
  const MLMultiArrayDataType type = conditioning->dataType();
  if (shape.size() != 3 || (type != MLMultiArrayDataType::float16 && type != MLMultiArrayDataType::float32)) {
    throw PocketTTSError::processingFailed("Unexpected conditioning output from encoder: " +
                                           conditioning->description());
  }
  const std::int64_t numFrames = shape[1];
  const std::int64_t dim = shape[2];
  if (dim != PocketTtsConstants::embeddingDim) {
    throw PocketTTSError::processingFailed("Conditioning width " + std::to_string(dim) + " is not " +
                                           std::to_string(PocketTtsConstants::embeddingDim));
  }
  // Ceiling division counts the frames holding at least one real sample. 24000 samples give (24000
  // + 1919) / 1920 = 13 frames, the last one half real and half padding; 240000 give 125.
  const auto validFrames =
      static_cast<std::int64_t>((used + PocketTtsVoiceCloner::frameSize - 1) / PocketTtsVoiceCloner::frameSize);
  // Also guards against an encoder that returns fewer frames than the input covers.
  const std::int64_t frames = std::min(validFrames, numFrames);
  PocketTtsVoiceCloner::logger().info("Encoded to " + std::to_string(numFrames) + " frames, using " +
                                      std::to_string(frames));
  // A cloned voice carries no cache snapshot.
  return PocketTtsVoiceData{extractConditioning(*conditioning, frames, dim), static_cast<int>(frames), std::nullopt};
}

}  // namespace

// A function-local static, built once on first use even when callers run concurrently.
const AppLogger& PocketTtsVoiceCloner::logger() {
  static const AppLogger instance("PocketTtsVoiceCloner");
  return instance;
}

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(const fs::path& audioFile, const platform::ml::MLModel& encoder) {
  const LoadedAudio audio = loadAudio(audioFile);
  return encode(audio.samples, audio.wholeDuration, encoder);
}

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(std::span<const float> samples,
                                                    const platform::ml::MLModel& encoder) {
  // Raw samples have no longer source, so the logged duration is their own length at 24 kHz.
  return encode(samples, static_cast<double>(samples.size()) / sampleRate, encoder);
}

void PocketTtsVoiceCloner::saveVoice(const PocketTtsVoiceData& voice, const fs::path& file) {
  // Four bytes per float, lowest byte first. An empty prompt gives an empty string and an empty
  // file.
  std::string bytes(voice.audioPrompt.size() * 4, '\0');
  for (std::size_t i = 0; i < voice.audioPrompt.size(); ++i) {
    std::uint32_t bits = 0;
    // The float's bits are copied into an integer so that shifts can take its bytes in a fixed
    // order.
    std::memcpy(&bits, &voice.audioPrompt[i], sizeof bits);
    for (int b = 0; b < 4; ++b)
      bytes[4 * i + static_cast<std::size_t>(b)] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) throw fs::filesystem_error("cannot write voice file", file, std::make_error_code(std::errc::io_error));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Checked again after close so that a failed flush is reported too.
  if (!out) throw fs::filesystem_error("cannot write voice file", file, std::make_error_code(std::errc::io_error));
  // The size is logged in whole kilobytes, rounded down.
  logger().info("Saved voice to " + file.filename().string() + " (" + std::to_string(bytes.size() / 1024) + " KB)");
}

PocketTtsVoiceData PocketTtsVoiceCloner::loadVoice(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot read voice file", file, std::make_error_code(std::errc::io_error));
  // Reads the whole file. bad() flags a read error, while reaching the end of the file is
  // expected.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw fs::filesystem_error("cannot read voice file", file, std::make_error_code(std::errc::io_error));
  // Trailing bytes beyond a multiple of four are dropped, so 4097 bytes load as 1024 values, one
  // frame.
  const std::size_t values = bytes.size() / 4;
  constexpr auto kDim = static_cast<std::size_t>(PocketTtsConstants::embeddingDim);
  // The four-byte floor rejects an empty file, whose 0 values would otherwise divide evenly.
  if (bytes.size() < 4 || values % kDim != 0) {
    throw PocketTTSError::processingFailed("Invalid voice file size: " + std::to_string(bytes.size()) +
                                           " bytes (not divisible by embedding dim " + std::to_string(kDim) + ")");
  }
  const std::size_t frames = values / kDim;
  // 516096 bytes are 126 frames, one over the limit.
  if (frames > static_cast<std::size_t>(maxVoiceFrames)) {
    throw PocketTTSError::processingFailed("Voice file too large: " + std::to_string(frames) + " frames (max " +
                                           std::to_string(maxVoiceFrames) + ")");
  }
  std::vector<float> prompt(values);
  for (std::size_t i = 0; i < values; ++i) {
    std::uint32_t bits = 0;
    // Bytes are taken from highest to lowest, so each word's first byte ends up as its low byte,
    // which undoes saveVoice.
    for (int b = 3; b >= 0; --b)
      bits = (bits << 8) | static_cast<std::uint8_t>(bytes[4 * i + static_cast<std::size_t>(b)]);
    std::memcpy(&prompt[i], &bits, sizeof bits);
  }
  logger().info("Loaded voice from " + file.filename().string() + ": " + std::to_string(frames) + " frames (" +
                std::to_string(bytes.size() / 1024) + " KB)");
  return PocketTtsVoiceData{std::move(prompt), static_cast<int>(frames), std::nullopt};
}

}  // namespace VoxLattice
