/*
 * Checks that the feature loader turns a sine wave into the expected number of mel frames and cuts
 * them into chunks of a 48-frame core with left and right context. Every chunk is compared against
 * the full sequence from featSeq(). Audio too short for one chunk, empty audio and a configuration
 * without right context are also covered.
 */
#include "speech/diarization-streaming/SortformerFeatureLoader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace VoxLattice {
namespace {

// Samples whose centre-padded front end gives `frames` mel frames.
std::vector<float> audioOfFrames(int frames) {
  // For 1000 frames this is 999 * 160 - 112 = 159728 samples.
  std::vector<float> audio(static_cast<std::size_t>((frames - 1) * 160 - 112));
  // The signal varies, so a chunk copied from the wrong offset would not match featSeq().
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  return audio;
}

TEST(SortformerFeatureLoader, cutsTheDefaultChunkGrid) {
  SortformerFeatureLoader loader(SortformerConfig::defaultConfig(), audioOfFrames(1000));
  ASSERT_EQ(loader.featLength(), 1000);
  EXPECT_EQ(loader.featSeqLength(), 1000);
  EXPECT_EQ(loader.numChunks(), 19);  // (1000 - 56) / 48
  const std::vector<float> all = loader.featSeq();
  int chunks = 0;
  while (auto chunk = loader.next()) {
    SCOPED_TRACE(chunks);
    const std::int64_t left = chunks == 0 ? 0 : 8;
    EXPECT_EQ(chunk->leftOffset, left);
    EXPECT_EQ(chunk->rightOffset, 56);
    // Chunk 0 holds 48 + 56 = 104 frames, and every later chunk holds 8 + 48 + 56 = 112.
    EXPECT_EQ(chunk->chunkLength, 48 + 56 + left);
    ASSERT_EQ(chunk->chunkFeatures.size(), static_cast<std::size_t>(chunk->chunkLength) * 128);
    // Core k starts at frame 48 k; the copy begins `left` frames before it.
    const std::size_t first = static_cast<std::size_t>(chunks * 48 - left) * 128;
    // For chunk 1 the copy starts (48 - 8) * 128 = 5120 values into featSeq(), with 128 mel bands
    // per frame.
    EXPECT_TRUE(std::equal(chunk->chunkFeatures.begin(), chunk->chunkFeatures.end(), all.begin() + first));
    ++chunks;
  }
  EXPECT_EQ(chunks, 19);
  EXPECT_FALSE(loader.next());
}

TEST(SortformerFeatureLoader, shortAudioAndNoRightContext) {
  // 103 frames are one short of the 48 core plus 56 right-context frames that a chunk needs.
  SortformerFeatureLoader tooShort(SortformerConfig::defaultConfig(), audioOfFrames(103));
  EXPECT_EQ(tooShort.numChunks(), 0);
  EXPECT_FALSE(tooShort.next());
  SortformerFeatureLoader justEnough(SortformerConfig::defaultConfig(), audioOfFrames(104));
  EXPECT_EQ(justEnough.numChunks(), 1);
  EXPECT_TRUE(justEnough.next());

  SortformerFeatureLoader empty(SortformerConfig::defaultConfig(), {});
  EXPECT_EQ(empty.featLength(), 0);
  EXPECT_EQ(empty.featSeqLength(), 1);  // one all-zero frame
  EXPECT_FALSE(empty.next());

  // Without right context a last partial core is handed out too.
  SortformerConfig noLookAhead;
  noLookAhead.chunkRightContext = 0;
  SortformerFeatureLoader loader(noLookAhead, audioOfFrames(100));
  EXPECT_EQ(loader.numChunks(), 2);  // 100 / 48
  std::vector<std::int64_t> lengths;
  while (auto chunk = loader.next()) lengths.push_back(chunk->chunkLength);
  // The first chunk holds its 48-frame core and the second 8 + 48 = 56. The last holds 8 + 4 = 12,
  // its core being the 100 - 96 = 4 frames left over.
  EXPECT_EQ(lengths, (std::vector<std::int64_t>{48, 56, 12}));
}

}  // namespace
}  // namespace VoxLattice
