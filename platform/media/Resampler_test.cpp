/*
 * Tests the Resampler against worked numbers: a stereo-to-mono mix that averages without clipping,
 * rate changes whose output length matches the rate ratio once flushed with a tone's level kept,
 * and refusal of invalid formats or fractional rates. Each test converts a whole input through
 * convertAll, which gathers channel 0 of every call.
 */
#include "platform/media/Resampler.h"

#include <gtest/gtest.h>

#include <cmath>

namespace platform::media {
namespace {

// One call takes the whole input, but the 1024-frame output can hold only part of it, so the rest
// waits in the converter; the null calls then drain that and the filter's tail until a call writes
// nothing.
std::vector<float> convertAll(Resampler& resampler, const PcmBuffer& input) {
  auto out = PcmBuffer::make(resampler.outputFormat(), 1024);
  std::vector<float> result;
  auto take = [&](std::uint32_t n) {
    result.insert(result.end(), out->floatChannelData(0), out->floatChannelData(0) + n);
  };
  take(resampler.convert(&input, *out));
  while (std::uint32_t n = resampler.convert(nullptr, *out)) take(n);
  return result;
}

TEST(Resampler, mixesStereoToMonoAsThePlainAverage) {
  const AudioFormat stereo{.sampleRate = 16000, .channelCount = 2, .interleaved = true};
  auto input = PcmBuffer::make(stereo, 800);
  float* data = input->floatChannelData(0);
  // A left of 1.0 and right of 0.25 average to 0.625; a 0.7071 (L + R) mix would give about 0.884
  // instead.
  for (int i = 0; i < 800; ++i) {
    data[2 * i] = 1.0f;  // a full-scale left channel must not clip
    data[2 * i + 1] = 0.25f;
  }
  input->setFrameLength(800);
  auto resampler = Resampler::make(stereo, {.sampleRate = 16000});
  ASSERT_NE(resampler, nullptr);
  const auto mono = convertAll(*resampler, *input);
  // Equal rates, so the 800 frames come out as exactly 800.
  ASSERT_EQ(mono.size(), 800u);
  for (float v : mono) ASSERT_NEAR(v, 0.625f, 1e-6f);
}

TEST(Resampler, changesRateKeepingEveryFrameOnceFlushed) {
  struct Case {
    double from, to;
    std::uint32_t frames;
  };
  // Expected lengths are frames × to / from: 44100 → 16000, 3000 → 6000, 4800 → 1600, each within
  // one frame.
  for (const Case& c : {Case{44100, 16000, 44100}, Case{8000, 16000, 3000}, Case{48000, 16000, 4800}}) {
    SCOPED_TRACE(c.from);
    const AudioFormat from{.sampleRate = c.from};
    auto input = PcmBuffer::make(from, c.frames);
    for (std::uint32_t i = 0; i < c.frames; ++i) {
      input->floatChannelData(0)[i] = 0.5f * std::sin(2.0f * static_cast<float>(M_PI) * 200.0f * static_cast<float>(i) /
                                                      static_cast<float>(c.from));
    }
    input->setFrameLength(c.frames);
    auto resampler = Resampler::make(from, {.sampleRate = c.to});
    const auto out = convertAll(*resampler, *input);
    EXPECT_NEAR(static_cast<double>(out.size()), c.frames * c.to / c.from, 1.0);
    // The 200 Hz tone passes through unchanged in level.
    float peak = 0;
    // Only the middle half is scanned, away from the filter's ramps at the start and the flushed
    // end.
    for (std::size_t i = out.size() / 4; i < out.size() * 3 / 4; ++i) peak = std::max(peak, std::abs(out[i]));
    EXPECT_NEAR(peak, 0.5f, 0.01f);
  }
}

TEST(Resampler, refusesInvalidFormats) {
  EXPECT_EQ(Resampler::make({.sampleRate = 0}, {.sampleRate = 16000}), nullptr);
  EXPECT_EQ(Resampler::make({.sampleRate = 16000, .channelCount = 0}, {.sampleRate = 16000}), nullptr);
  // 44100.5 Hz is not a whole number of hertz, which make refuses.
  EXPECT_EQ(Resampler::make({.sampleRate = 44100.5}, {.sampleRate = 16000}), nullptr);
}

}  // namespace
}  // namespace platform::media
