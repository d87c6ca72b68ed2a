/*
 * Checks the shared engine steps: the padding, the consumption and the error behaviour of the
 * final flush, the reset of the per-stream state, and the conversion of a multichannel buffer onto
 * a list already holding samples.
 */
#include "speech/asr-streaming/StreamingAsrUtils.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace VoxLattice {
namespace {

// Samples are 1..n, so the zero padding can be told apart from real audio in what the processor
// receives.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> samples(n);
  for (std::size_t i = 0; i < n; ++i) samples[i] = static_cast<float>(i + 1);
  return samples;
}

TEST(StreamingAsrUtils, processRemainingAudioPadsOneChunkAndEmptiesTheList) {
  struct Case {
    std::size_t pending;
    bool processed;
    std::size_t audible;  // leading non-zero samples the processor sees
  };
  // Covers an empty list (no call), a short list (padded), exactly one chunk, and more than a
  // chunk (the 440 extra samples never reach the processor).
  const Case cases[] = {{0, false, 0}, {100, true, 100}, {2560, true, 2560}, {3000, true, 2560}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pending);
    std::vector<float> buffer = ramp(c.pending);
    std::vector<std::vector<float>> calls;
    const bool processed = StreamingAsrUtils::processRemainingAudio(
        buffer, 2560, [&](std::span<const float> chunk) { calls.emplace_back(chunk.begin(), chunk.end()); });
    EXPECT_EQ(processed, c.processed);
    // The list ends up empty in every case, including the one with more than a chunk.
    EXPECT_TRUE(buffer.empty());
    ASSERT_EQ(calls.size(), c.processed ? 1u : 0u);
    if (!c.processed) continue;
    std::vector<float> expected = ramp(c.audible);
    expected.resize(2560, 0.0f);
    EXPECT_EQ(calls[0], expected);
  }
}

TEST(StreamingAsrUtils, processRemainingAudioKeepsThePaddedListOnError) {
  std::vector<float> buffer = ramp(100);
  EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(
                   buffer, 2560, [](std::span<const float>) { throw std::runtime_error("model failed"); }),
               std::runtime_error);
  // After the failure the list holds the full padded chunk: real samples up to index 99, zeros
  // from index 100 on.
  EXPECT_EQ(buffer.size(), 2560u);
  EXPECT_EQ(buffer[99], 100.0f);
  EXPECT_EQ(buffer[100], 0.0f);
}

TEST(StreamingAsrUtils, resetSharedStateAndAppendAudio) {
  std::vector<float> audio = ramp(10);
  std::vector<int> tokens = {1, 2, 3};
  int chunks = 7;
  StreamingAsrUtils::resetSharedState(audio, tokens, chunks);
  EXPECT_TRUE(audio.empty());
  EXPECT_TRUE(tokens.empty());
  EXPECT_EQ(chunks, 0);

  // A 32 kHz stereo buffer becomes 16 kHz mono samples appended behind the others.
  const AudioConverter converter;
  // 3200 frames at 32 kHz is 0.1 s, which is 1600 mono samples at 16 kHz; with the 9.0 already
  // present that makes about 1601. The tolerance of 2 allows for the resampler's rounding at the
  // edges.
  auto buffer = platform::media::PcmBuffer::make({.sampleRate = 32000, .channelCount = 2}, 3200);
  for (std::uint32_t ch = 0; ch < 2; ++ch)
    for (std::uint32_t i = 0; i < 3200; ++i) buffer->floatChannelData(ch)[i] = 0.25f;
  buffer->setFrameLength(3200);
  audio = {9.0f};
  StreamingAsrUtils::appendAudio(*buffer, converter, audio);
  EXPECT_NEAR(static_cast<double>(audio.size()), 1601.0, 2.0);
  // The earlier sample stays first, so conversion appends rather than replaces.
  EXPECT_EQ(audio[0], 9.0f);
  // Both channels hold 0.25, so the mixed-down mono value mid-buffer is also about 0.25.
  EXPECT_NEAR(audio[800], 0.25f, 0.01f);
}

}  // namespace
}  // namespace VoxLattice
