#include "audio-helper/Resampler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "audio-helper/SampleExtraction.h"
#include "audio-helper/StreamingLinearResampler.h"

namespace audiohelper {
namespace {

using platform::capture::CaptureBuffer;
using platform::capture::SampleEncoding;

template <typename T>
CaptureBuffer bufferOf(const std::vector<T>& values, SampleEncoding encoding, uint32_t channels) {
  CaptureBuffer buffer;
  buffer.bytes = std::as_bytes(std::span(values));
  buffer.encoding = encoding;
  buffer.channels = channels;
  buffer.sampleRate = 48000;
  return buffer;
}

TEST(SampleExtraction, averagesInterleavedChannels) {
  const std::vector<int16_t> pcm = {32767, -32767, 16384, 16384};
  const auto mono = extractMonoSamples(bufferOf(pcm, SampleEncoding::int16, 2));
  ASSERT_TRUE(mono);
  EXPECT_EQ(mono->sampleRate, 48000);
  ASSERT_EQ(mono->samples.size(), 2u);
  EXPECT_FLOAT_EQ(mono->samples[0], 0.0f);
  EXPECT_FLOAT_EQ(mono->samples[1], 16384.0f / 32767.0f);

  const std::vector<float> floats = {0.5f, 0.25f, 1.0f};  // the third float is a partial frame
  const auto stereo = extractMonoSamples(bufferOf(floats, SampleEncoding::float32, 2));
  ASSERT_TRUE(stereo);
  EXPECT_EQ(stereo->samples, std::vector<float>{0.375f});

  const std::vector<int16_t> single = {-32768};
  EXPECT_LT(extractMonoSamples(bufferOf(single, SampleEncoding::int16, 1))->samples[0], -1.0f);

  // Less than one frame: no samples, but a result with the rate.
  const std::vector<uint8_t> threeBytes = {1, 2, 3};
  const auto shortBuffer = extractMonoSamples(bufferOf(threeBytes, SampleEncoding::int16, 2));
  ASSERT_TRUE(shortBuffer);
  EXPECT_TRUE(shortBuffer->samples.empty());

  // A minimum channel count raises the channels the frames are read with.
  const std::vector<float> four = {1, 3, 5, 7};
  EXPECT_EQ(extractMonoSamples(bufferOf(four, SampleEncoding::float32, 1), 2)->samples, (std::vector<float>{2, 6}));

  for (const auto encoding : {SampleEncoding::int24, SampleEncoding::float64}) {
    EXPECT_FALSE(extractMonoSamples(bufferOf(pcm, encoding, 1)));
  }
  EXPECT_FALSE(extractMonoSamples(bufferOf(std::vector<float>{}, SampleEncoding::float32, 1)));

  CaptureBuffer timed = bufferOf(four, SampleEncoding::float32, 1);
  EXPECT_FALSE(sampleBufferPresentationTimeSeconds(timed));
  timed.hostTimeNanoseconds = 2'500'000'000;
  EXPECT_DOUBLE_EQ(*sampleBufferPresentationTimeSeconds(timed), 2.5);
}

TEST(Resampler, resamplesOneBlockOnItsOwn) {
  std::vector<float> ramp(1024);
  std::iota(ramp.begin(), ramp.end(), 0.0f);
  const auto out = Resampler::resample(ramp, 48000, 16000);
  ASSERT_EQ(out.size(), 341u);
  EXPECT_FLOAT_EQ(out[1], 3.0f);
  EXPECT_FLOAT_EQ(out[340], 1020.0f);
  EXPECT_EQ(Resampler::resample(std::vector<float>{0.7f}, 48000, 16000), std::vector<float>{0.7f});
  EXPECT_EQ(Resampler::resample(ramp, 16000, 16000), ramp);
  EXPECT_TRUE(Resampler::resample({}, 48000, 16000).empty());
  // Upsampling interpolates between neighbours.
  EXPECT_EQ(Resampler::resample(std::vector<float>{0, 1}, 16000, 32000), (std::vector<float>{0, 0.5f, 1, 1}));
}

TEST(StreamingLinearResampler, carriesPositionAndSamplesAcrossBlocks) {
  StreamingLinearResampler resampler(16000);
  std::vector<float> block(480, 0.25f);
  EXPECT_EQ(resampler.process(block, 48000).size(), 160u);
  EXPECT_EQ(resampler.pendingCount(), 0u);
  EXPECT_EQ(resampler.readPosition(), 0.0);

  // A rate change drops the state and starts again at position 0.
  EXPECT_EQ(resampler.process(std::vector<float>(441, 0.5f), 44100).size(), 160u);
  EXPECT_EQ(resampler.sourceRate(), 44100);

  // A block at rate 0 passes through and changes nothing.
  const size_t pending = resampler.pendingCount();
  const double position = resampler.readPosition();
  EXPECT_EQ(resampler.process(std::vector<float>{1, 2, 3}, 0), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(resampler.pendingCount(), pending);
  EXPECT_EQ(resampler.readPosition(), position);
  EXPECT_TRUE(resampler.process({}, 44100).empty());

  // At the target rate the output is everything pending at that rate.
  StreamingLinearResampler same(16000);
  EXPECT_EQ(same.process(std::vector<float>{1, 2}, 16000), (std::vector<float>{1, 2}));
}

TEST(StreamingLinearResampler, keepsEverySampleOfAStreamThatPerBlockResamplingLoses) {
  // About a second at 44.1 kHz in buffers of 1024 frames.
  StreamingLinearResampler resampler(16000);
  std::vector<float> streamed;
  size_t perBlock = 0;
  const int blocks = 43;
  for (int b = 0; b < blocks; ++b) {
    std::vector<float> block(1024);
    for (int i = 0; i < 1024; ++i) block[static_cast<size_t>(i)] = static_cast<float>(b * 1024 + i) / 44100.0f;
    const auto out = resampler.process(block, 44100);
    streamed.insert(streamed.end(), out.begin(), out.end());
    perBlock += Resampler::resample(block, 44100, 16000).size();
  }
  const double exact = blocks * 1024 / 2.75625;  // 15975.5
  EXPECT_EQ(perBlock, 43u * 371u);               // 22 samples (0.14%) short, and spaced unevenly
  EXPECT_NEAR(static_cast<double>(streamed.size()), exact, 1.0);
  // Evenly spaced: output i sits at input position i * 2.75625, i.e. at time i / 16000.
  for (size_t i = 0; i < streamed.size(); i += 997) {
    EXPECT_NEAR(streamed[i], static_cast<double>(i) / 16000.0, 1e-5) << i;
  }
}

}  // namespace
}  // namespace audiohelper
