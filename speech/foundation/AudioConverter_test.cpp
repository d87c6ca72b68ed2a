/*
 * Exercises the converter end to end: files written in several codecs and rates, the mono fast
 * path, rate limits from files and from memory, the linear multi-channel path, PCM buffers, float
 * arrays, captured sample buffers and the error messages. Files are generated into a temporary
 * directory by the testing helpers, while floatBuffer builds in-memory buffers of any channel
 * count and layout. Expected counts follow from the 16 kHz output: two seconds give 32000 samples,
 * and one second at any rate gives 16000.
 */
#include "speech/foundation/AudioConverter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>

#include "platform/media/MediaError.h"
#include "testing/AudioFixtures.h"
#include "testing/TempDir.h"
#include "testing/WavFile.h"

namespace VoxLattice {
namespace {

using platform::media::AudioFormat;
using platform::media::PcmBuffer;
using platform::media::SampleBuffer;
using platform::media::SampleFormat;

// Writes channel c, frame i at floatChannelData(c)[i * stride], so one helper fills planar and
// interleaved buffers alike; the frame count comes from channel 0, and every channel must be at
// least that long.
PcmBuffer floatBuffer(const AudioFormat& format, const std::vector<std::vector<float>>& channels) {
  const auto frames = static_cast<std::uint32_t>(channels[0].size());
  auto buffer = PcmBuffer::make(format, frames);
  for (std::uint32_t c = 0; c < format.channelCount; ++c) {
    for (std::uint32_t i = 0; i < frames; ++i) buffer->floatChannelData(c)[i * buffer->stride()] = channels[c][i];
  }
  buffer->setFrameLength(frames);
  return std::move(*buffer);
}

TEST(AudioConverter, convertsFilesOfEveryFormatTo16kMono) {
  struct Case {
    const char* name;
    std::vector<std::string> encoder;
    int rate;
    std::size_t expected;   // samples at 16 kHz
    std::size_t tolerance;  // lossy codecs pad with up to about one frame of silence
  };
  // Every source is two seconds long, so every case expects 2 * 16000 = 32000 samples; PCM and
  // FLAC must match exactly, and lossy codecs within 1200.
  const Case cases[] = {
      {"a.wav", {"-c:a", "pcm_s16le"}, 44100, 32000, 0},
      {"a.flac", {}, 48000, 32000, 0},
      {"a.mp3", {}, 44100, 32000, 1200},
      {"a.m4a", {"-c:a", "aac"}, 44100, 32000, 1200},
      {"a.ogg", {"-c:a", "libvorbis"}, 44100, 32000, 1200},
      {"a.opus", {"-c:a", "libopus"}, 48000, 32000, 1200},
      {"b.wav", {"-c:a", "pcm_s16le"}, 8000, 32000, 0},
      {"c.wav", {"-c:a", "pcm_s16le"}, 22050, 32000, 0},
  };
  voxl::testing::TempDir dir;
  const AudioConverter converter;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.rate));
    const auto path = dir.path() / c.name;
    // Both channels carry the same 0.5-amplitude tone, so averaging them keeps the peak near 0.5.
    voxl::testing::writeAudioFile(path, {.channels = {"0.5*sin(2*PI*300*t)", "0.5*sin(2*PI*300*t)"},
                                         .sampleRate = c.rate,
                                         .seconds = 2.0,
                                         .encoderArguments = c.encoder});
    const std::vector<float> samples = converter.resampleAudioFile(path);
    EXPECT_NEAR(static_cast<double>(samples.size()), static_cast<double>(c.expected), static_cast<double>(c.tolerance));
    float peak = 0;
    // The peak is taken over the middle half only, away from codec padding and filter edges at the
    // ends.
    for (std::size_t i = samples.size() / 4; i < samples.size() * 3 / 4; ++i)
      peak = std::max(peak, std::abs(samples[i]));
    EXPECT_NEAR(peak, 0.5f, 0.03f);  // equal channels average to the same tone
  }
}

TEST(AudioConverter, keepsA16kMonoFileAsItIsAndAveragesStereo) {
  voxl::testing::TempDir dir;
  const AudioConverter converter;
  voxl::testing::writeAudioFile(dir.path() / "mono.wav", {.channels = {"0.5*sin(2*PI*440*t)"},
                                                          .sampleRate = 16000,
                                                          .seconds = 0.5,
                                                          .encoderArguments = {"-c:a", "pcm_f32le"}});
  // A 16 kHz mono float file takes the copy path, so the samples must equal the generated sine
  // exactly; every 97th sample is checked.
  const auto mono = converter.resampleAudioFile(dir.path() / "mono.wav");
  ASSERT_EQ(mono.size(), 8000u);
  for (std::size_t i = 0; i < mono.size(); i += 97) {
    EXPECT_FLOAT_EQ(mono[i], static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000.0)));
  }
  voxl::testing::writeAudioFile(
      dir.path() / "stereo.wav",
      {.channels = {"0.5", "0.25"}, .sampleRate = 16000, .seconds = 0.5, .encoderArguments = {"-c:a", "pcm_f32le"}});
  // Two channels miss the fast path and go through the resampler at an unchanged rate; constant
  // 0.5 and 0.25 average to 0.375 everywhere.
  for (float v : converter.resampleAudioFile(dir.path() / "stereo.wav")) ASSERT_FLOAT_EQ(v, 0.375f);
}

TEST(AudioConverter, fileErrorsAndEmptyFiles) {
  voxl::testing::TempDir dir;
  const AudioConverter converter;
  voxl::testing::writeAudioFile(dir.path() / "empty.wav", {.sampleRate = 44100, .seconds = 0.0});
  // A file with no frames gives an empty result; a missing file fails in AudioFile::open with
  // MediaError, not with an AudioConverterError.
  EXPECT_TRUE(converter.resampleAudioFile(dir.path() / "empty.wav").empty());
  EXPECT_THROW(converter.resampleAudioFile(dir.path() / "missing.wav"), platform::media::MediaError);
}

// A few bytes declared at 1 Hz would become gigabytes at 16 kHz: such rates are refused
// before any conversion, from a file or from memory.
TEST(AudioConverter, refusesSourceRatesOutsideTheSaneRange) {
  voxl::testing::TempDir dir;
  const AudioConverter converter;
  const std::vector<float> tenSamples(10, 0.25f);
  struct Case {
    int rate;
    bool accepted;
  };
  // Bounds are inclusive: 1000 and 768000 pass, while 999 and 768001 fail, each through both the
  // file path and the array path.
  for (const Case& c : {Case{1, false}, Case{999, false}, Case{1000, true}, Case{768000, true}, Case{768001, false}}) {
    SCOPED_TRACE(c.rate);
    const auto file = dir.path() / (std::to_string(c.rate) + ".wav");
    voxl::testing::writePcm16Wav(file, tenSamples, c.rate);
    // std::to_string of an int matches the converter's whole-number rate text, e.g. "999".
    const std::string message =
        "Unsupported sample rate " + std::to_string(c.rate) + " Hz: audio must be sampled at 1000 to 768000 Hz";
    for (const auto& convert :
         std::vector<std::function<std::vector<float>()>>{[&] { return converter.resampleAudioFile(file); },
                                                          [&] { return converter.resample(tenSamples, c.rate); }}) {
      if (c.accepted) {
        EXPECT_NO_THROW(convert());
        continue;
      }
      try {
        convert();
        ADD_FAILURE() << "converted";
      } catch (const AudioConverterError& e) {
        EXPECT_EQ(e.kind(), AudioConverterError::Kind::unsupportedSampleRate);
        EXPECT_EQ(std::string(e.what()), message);
      }
    }
  }
}

TEST(AudioConverter, linearPathAveragesThreeOrMoreChannelsAndInterpolates) {
  // Six channels at 48 kHz: channel c holds c + frame / 100.
  std::vector<std::vector<float>> six(6, std::vector<float>(30));
  // Channel c, frame i holds c + i / 100, so each frame has a different average and reading the
  // wrong frame or channel shows up.
  for (int c = 0; c < 6; ++c) {
    for (int i = 0; i < 30; ++i) six[c][i] = static_cast<float>(c) + static_cast<float>(i) / 100.0f;
  }
  const AudioConverter converter;
  for (bool interleaved : {false, true}) {
    SCOPED_TRACE(interleaved);
    const auto out = converter.resampleBuffer(
        floatBuffer({.sampleRate = 48000, .channelCount = 6, .interleaved = interleaved}, six));
    // 48 kHz to 16 kHz is ratio 3: 30 frames give 10 outputs at positions 0, 3, ... 27, each with
    // fraction 0. Output i is therefore exactly the average of frame 3i, computed in the same
    // order and with the same scale.
    ASSERT_EQ(out.size(), 10u);
    for (std::size_t i = 0; i < out.size(); ++i) {
      float sum = 0;
      for (int c = 0; c < 6; ++c) sum += six[c][3 * i];
      EXPECT_EQ(out[i], sum * (1.0f / 6.0f));
    }
  }
  // Three frames of four channels from 16 kHz to 32 kHz: positions 0, 0.5, ... 2.5.
  const std::vector<std::vector<float>> four = {{0, 4, 8}, {0, 4, 8}, {0, 4, 8}, {0, 4, 8}};
  // Four channels take the linear path. 16 kHz to 32 kHz is ratio 0.5, giving 6 outputs; positions
  // 2 and 2.5 have no right neighbour and hold 8.
  const auto up = AudioConverter(32000.0).resampleBuffer(floatBuffer({.sampleRate = 16000, .channelCount = 4}, four));
  EXPECT_EQ(up, (std::vector<float>{0, 2, 4, 6, 8, 8}));
}

TEST(AudioConverter, linearPathReadsIntegerSamplesToo) {
  auto buffer = PcmBuffer::make(
      {.sampleFormat = SampleFormat::int16, .sampleRate = 16000, .channelCount = 3, .interleaved = true}, 2);
  // Interleaved int16, two frames of three channels. Frame 0 sums to 0; frame 1 averages three
  // values of 8192 / 32768 = 0.25 to 0.25. The rate matches the target, so nothing is
  // interpolated.
  const std::int16_t values[] = {16384, 0, -16384, 8192, 8192, 8192};
  std::memcpy(buffer->plane(0), values, sizeof values);
  buffer->setFrameLength(2);
  EXPECT_EQ(AudioConverter().resampleBuffer(*buffer), (std::vector<float>{0.0f, 0.25f}));
}

TEST(AudioConverter, buffersInTheTargetFormatAreCopiedOthersConverted) {
  std::vector<float> ramp(1600);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = std::sin(static_cast<float>(i) * 0.01f) * 0.5f;
  const AudioConverter converter;
  // A buffer exactly in the target format comes back bit for bit.
  EXPECT_EQ(converter.resampleBuffer(floatBuffer(converter.targetFormat(), {ramp})), ramp);
  // Interleaved mono differs only in layout: converted, to the same values.
  const auto interleaved = converter.resampleBuffer(floatBuffer({.sampleRate = 16000, .interleaved = true}, {ramp}));
  ASSERT_EQ(interleaved.size(), ramp.size());
  for (std::size_t i = 0; i < ramp.size(); ++i) EXPECT_NEAR(interleaved[i], ramp[i], 1e-6f);
  // Two channels go through the rate converter and are averaged.
  const auto stereo = converter.resampleBuffer(floatBuffer(
      {.sampleRate = 16000, .channelCount = 2}, {std::vector<float>(800, 0.5f), std::vector<float>(800, 0.1f)}));
  ASSERT_EQ(stereo.size(), 800u);
  // A sample from the middle of the buffer, away from the filter's edges, where the average of 0.5
  // and 0.1 is 0.3.
  EXPECT_NEAR(stereo[400], 0.3f, 1e-6f);
  // 44.1 kHz to 16 kHz: the count follows the ratio.
  const auto down = converter.resampleBuffer(floatBuffer({.sampleRate = 44100}, {std::vector<float>(44100, 0.0f)}));
  // 44100 frames at 44.1 kHz are one second, so the output is exactly 16000 samples.
  EXPECT_EQ(down.size(), 16000u);
  // A buffer with room for 16 frames but no frame length set gives an empty result.
  EXPECT_TRUE(converter.resampleBuffer(*PcmBuffer::make(converter.targetFormat(), 16)).empty());
}

TEST(AudioConverter, resamplesSampleArrays) {
  const AudioConverter converter;
  // Empty input returns before the rate is looked at, and equal rates return the input as it is.
  EXPECT_TRUE(converter.resample({}, 44100.0).empty());
  const std::vector<float> same = {0.1f, 0.2f, 0.3f};
  EXPECT_EQ(converter.resample(same, 16000.0), same);
  // Counts follow the ratio both ways: 48000 samples at 48 kHz go down to 16000, and 16000 at 16
  // kHz go up to 24000 for a 24 kHz converter.
  EXPECT_EQ(converter.resample(std::vector<float>(48000, 0.0f), 48000.0).size(), 16000u);
  EXPECT_EQ(AudioConverter(24000.0).resample(std::vector<float>(16000, 0.0f), 16000.0).size(), 24000u);
  try {
    // A rate of 0 fails as an invalid source format before the range check is reached.
    converter.resample(same, 0.0);
    ADD_FAILURE() << "a rate of 0 was accepted";
  } catch (const AudioConverterError& e) {
    EXPECT_EQ(e.kind(), AudioConverterError::Kind::failedToCreateSourceFormat);
  }
}

TEST(AudioConverter, capturedSampleBuffers) {
  const AudioFormat int16Stereo{
      .sampleFormat = SampleFormat::int16, .sampleRate = 48000, .channelCount = 2, .interleaved = true};
  // 4800 interleaved stereo int16 frames take 4800 * 2 channels * 2 bytes; the left channel is
  // 16384 and the right is 0.
  std::vector<std::byte> bytes(4800 * 4);
  auto* values = reinterpret_cast<std::int16_t*>(bytes.data());
  for (int i = 0; i < 4800; ++i) {
    values[2 * i] = 16384;
    values[2 * i + 1] = 0;
  }
  const AudioConverter converter;
  const SampleBuffer captured{.format = int16Stereo, .numSamples = 4800, .planes = {bytes}};
  const auto pcm = converter.extractAVAudioPCMBuffer(captured);
  // The extracted buffer keeps the captured format and frame count.
  EXPECT_EQ(pcm.format(), int16Stereo);
  EXPECT_EQ(pcm.frameLength(), 4800u);
  const auto samples = converter.resampleSampleBuffer(captured);
  // 48 kHz to 16 kHz turns 4800 frames into 1600, and averaging 0.5 with 0 gives 0.25 in the
  // middle of the buffer.
  ASSERT_EQ(samples.size(), 1600u);
  EXPECT_NEAR(samples[800], 0.25f, 1e-4f);

  struct Case {
    const char* name;
    SampleBuffer buffer;
    const char* message;
  };
  // One case per failure, in the order extractAVAudioPCMBuffer checks them. The last case declares
  // 4801 frames over data for 4800, so the copy returns a nonzero status that is reported as it
  // is.
  const Case cases[] = {
      {"no description", {.numSamples = 10}, "Sample buffer is missing a valid audio format description."},
      {"no rate",
       {.format = AudioFormat{.sampleRate = 0}, .numSamples = 10},
       "Failed to create a source audio format description for CMSampleBuffer."},
      {"short data",
       {.format = int16Stereo, .numSamples = 4801, .planes = {bytes}},
       "Failed to copy samples from CMSampleBuffer (status: -61)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      converter.resampleSampleBuffer(c.buffer);
      ADD_FAILURE() << "no error";
    } catch (const AudioConverterError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Zero samples skip the copy and still give a buffer, of length 0.
  EXPECT_EQ(converter.extractAVAudioPCMBuffer({.format = int16Stereo, .numSamples = 0}).frameLength(), 0u);
}

TEST(AudioConverterError, messages) {
  EXPECT_STREQ(AudioConverterError::conversionFailed(std::nullopt).what(), "Audio conversion failed: Unknown error");
  EXPECT_STREQ(AudioConverterError::conversionFailed("boom").what(), "Audio conversion failed: boom");
  EXPECT_STREQ(AudioConverterError::failedToCreateConverter().what(), "Failed to create audio converter");
  EXPECT_STREQ(AudioConverterError::failedToCreateBuffer().what(), "Failed to create conversion buffer");
  EXPECT_EQ(AudioConverterError::sampleBufferCopyFailed(-12731).status(), -12731);
  // A target rate of 0 makes an invalid format, which the constructor refuses.
  EXPECT_THROW(AudioConverter(0.0), AudioConverterError);
}

}  // namespace
}  // namespace VoxLattice
