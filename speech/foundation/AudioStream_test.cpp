/*
 * Tests AudioStream and AudioBuffer by writing counting ramps or constant blocks, then checking
 * which chunks come out, where each one starts, and which errors are thrown. Pushed chunks are
 * recorded by a Collected consumer attached with bind or bindAsync. Pulled chunks are read back
 * with readChunkIfAvailable or withChunkIfAvailable, and hasNewChunk shows what is still buffered.
 * Because every ramp value marks its position in the stream, a chunk's first sample shows where
 * the chunk began.
 */
#include "speech/foundation/AudioStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numeric>

#include "speech/foundation/AudioBuffer.h"

namespace VoxLattice {
namespace {

using Chunking = AudioStreamChunkingStrategy;
using Startup = AudioStreamStartupStrategy;

// Values count up from first, so ramp(4, 5.0f) is {5, 6, 7, 8}. A later ramp that starts where the
// last one ended keeps each value equal to its 1-based position in the stream.
std::vector<float> ramp(std::size_t n, float first = 1.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// Keeps every chunk and start time passed to the consumer it hands out. The lambda captures this,
// so the Collected must outlive any stream the consumer is bound to.
struct Collected {
  std::vector<std::vector<float>> chunks;
  std::vector<double> starts;
  AudioStream::Consumer consumer() {
    return [this](std::vector<float> chunk, double start) {
      chunks.push_back(std::move(chunk));
      starts.push_back(start);
    };
  }
};

// At 16000 Hz a 1 s chunk is 16000 samples, and with no skip given the skip equals the chunk,
// leaving no overlap. The rejected cases are: a skip longer than the chunk, a skip or duration of
// 0.00001 s (0.16 samples), a NaN duration, and a 0.5 s capacity that cannot hold a 1 s chunk.
TEST(AudioStream, sizesAndConstructionErrors) {
  AudioStream stream(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000.0);
  EXPECT_EQ(stream.chunkSize(), 16000);
  EXPECT_EQ(stream.skipSize(), 16000);
  EXPECT_EQ(stream.chunkOverlap(), 0.0);
  EXPECT_EQ(stream.overlapSize(), 0);
  struct Case {
    double duration;
    std::optional<double> skip, capacity;
    AudioStreamError::Kind kind;
  };
  const Case cases[] = {
      {1.0, 1.5, {}, AudioStreamError::Kind::invalidChunkSkip},
      {1.0, 0.00001, {}, AudioStreamError::Kind::invalidChunkSkip},
      {0.00001, {}, {}, AudioStreamError::Kind::invalidChunkDuration},
      {std::nan(""), {}, {}, AudioStreamError::Kind::invalidChunkDuration},
      {1.0, 0.5, 0.5, AudioStreamError::Kind::bufferTooSmall},
  };
  for (const Case& c : cases) {
    try {
      // A temporary is enough here: the constructor must throw before the stream is ever used, and
      // reaching ADD_FAILURE means the case was accepted.
      AudioStream(c.duration, c.skip, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000.0, c.capacity);
      ADD_FAILURE() << "accepted " << c.duration;
    } catch (const AudioStreamError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.duration;
    }
  }
}

TEST(AudioStream, startUpStrategies) {
  {  // Silence counts as already written: the first chunk comes after one skip.
    // The 0.25 s skip is 4000 samples. The 12000 preloaded zeros span the 0.75 s before the start
    // time, so the first chunk starts at 10 − 0.75 = 9.25.
    AudioStream stream(1.0, 0.25, 10.0, Chunking::useFixedSkip, Startup::startSilent, 16000.0);
    Collected got;
    stream.bind(got.consumer());
    stream.write(ramp(3999));
    EXPECT_TRUE(got.chunks.empty());
    // The 4000th new sample completes one skip after the silence, and this is the write that
    // releases the first chunk.
    stream.write(ramp(1, 4000.0f));
    ASSERT_EQ(got.chunks.size(), 1u);
    EXPECT_EQ(got.starts[0], 9.25);
    const auto& first = got.chunks[0];
    ASSERT_EQ(first.size(), 16000u);
    EXPECT_EQ(std::count(first.begin(), first.begin() + 12000, 0.0f), 12000);
    EXPECT_EQ(first[12000], 1.0f);
    EXPECT_EQ(first[15999], 4000.0f);
    stream.write(ramp(4000, 4001.0f));
    ASSERT_EQ(got.chunks.size(), 2u);
    EXPECT_EQ(got.starts[1], 9.5);
  }
  {  // Ramp-up: 8000, then 16000 samples from the start, then 16000 every 8000.
    // Eight writes of 4000 samples make 32000 in all. Chunks are released at 8000, 16000, 24000
    // and 32000 samples; the first two both begin at sample 0 (time 2.0), and after that each
    // chunk starts 8000 samples (0.5 s) later.
    AudioStream stream(1.0, 0.5, 2.0, Chunking::useFixedSkip, Startup::rampUpChunkSize, 16000.0);
    Collected got;
    stream.bind(got.consumer());
    for (int i = 0; i < 8; ++i) stream.write(ramp(4000, 1.0f + 4000.0f * static_cast<float>(i)));
    ASSERT_EQ(got.chunks.size(), 4u);
    EXPECT_EQ(got.chunks[0].size(), 8000u);
    EXPECT_EQ(got.chunks[1].size(), 16000u);
    EXPECT_EQ(got.chunks[1][0], 1.0f);
    EXPECT_EQ(got.chunks[2][0], 8001.0f);
    EXPECT_EQ(got.chunks[3][0], 16001.0f);
    EXPECT_EQ(got.starts, (std::vector<double>{2.0, 2.0, 2.5, 3.0}));
  }
  {  // Most recent, waiting for a full chunk, 3 s capacity: one write of 2.5 s.
    // The 3 s capacity is 48000 samples, so a single 40000-sample write fits. Only the newest
    // 16000 samples (24001 to 40000) are delivered, starting at 24000 / 16000 = 1.5 s.
    AudioStream stream(1.0, 0.5, 0.0, Chunking::useMostRecent, Startup::waitForFullChunk, 16000.0, 3.0);
    Collected got;
    stream.bind(got.consumer());
    stream.write(ramp(40000));
    ASSERT_EQ(got.chunks.size(), 1u);
    EXPECT_EQ(got.chunks[0].front(), 24001.0f);
    EXPECT_EQ(got.chunks[0].back(), 40000.0f);
    EXPECT_EQ(got.starts[0], 1.5);
    // Nothing older is still waiting, even though 40000 samples went in: the earlier possible
    // chunks were passed over.
    EXPECT_FALSE(stream.hasNewChunk());
    stream.write(ramp(8000, 40001.0f));  // the 8000 kept plus 8000 new make a chunk
    ASSERT_EQ(got.chunks.size(), 2u);
    EXPECT_EQ(got.chunks[1].front(), 32001.0f);
    EXPECT_EQ(got.starts[1], 2.0);
  }
}

// Going by these expectations, a write's time marks the end of its block. The first block ends at
// 0.5 s, exactly where 8000 samples end. The second would start at 0.6 s while the buffer ends at
// 0.5 s, and the third would start at 0.5625 s while the buffer ends at 10600 samples, that is
// 0.6625 s.
TEST(AudioStream, timeStampsFillGapsAndOverwriteOverlaps) {
  AudioStream stream(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000.0);
  stream.write(std::vector<float>(8000, 1.0f), 0.5);                     // exactly where expected
  stream.write(std::vector<float>(1000, 2.0f), 0.6 + 1000.0 / 16000.0);  // 0.1 s late: 1600 zeros first
  stream.write(std::vector<float>(1600, 3.0f), 0.6 + 1000.0 / 16000.0);  // 0.1 s early: overwrites the last 1600
  stream.write(std::vector<float>(), 5.0);                               // empty: nothing, even with a time
  // This gives 5400 fours, which fill samples 10600 to 15999 and complete the single 16000-sample
  // chunk.
  stream.write(std::vector<float>(16000 - 8000 - 1600 - 1000, 4.0f));
  const auto chunk = stream.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->chunkStartTime, 0.0);
  const auto& s = chunk->chunk;
  EXPECT_EQ(s[7999], 1.0f);
  EXPECT_EQ(s[8000], 0.0f);
  // 1600 zeros went in at 8000, the twos at 9600; the early block then overwrote the
  // last 1600 samples (600 zeros and the 1000 twos) from 9000 on.
  EXPECT_EQ(s[8999], 0.0f);
  EXPECT_EQ(s[9000], 3.0f);
  EXPECT_EQ(s[10599], 3.0f);
  EXPECT_EQ(s[10600], 4.0f);
  EXPECT_EQ(std::count(s.begin(), s.end(), 2.0f), 0);
  EXPECT_EQ(std::count(s.begin(), s.end(), 3.0f), 1600);
  // The skip equals the chunk, so a second chunk needs 16000 more samples.
  EXPECT_FALSE(stream.readChunkIfAvailable());
}

TEST(AudioStream, aTimeFarBeforeTheBufferRestartsAtItsStart) {
  // The start time is 5 s. The second write's time is far before anything buffered, and the block
  // takes the place of the 100 ones, so the chunk holds only twos and reports a start of 0.
  AudioStream stream(1.0, std::nullopt, 5.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000.0);
  stream.write(std::vector<float>(100, 1.0f));
  stream.write(std::vector<float>(16000, 2.0f), 1.0);  // ends 4 s before the stream started
  const auto chunk = stream.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 0.0);
  EXPECT_EQ(std::count(chunk->chunk.begin(), chunk->chunk.end(), 2.0f), 16000);
}

TEST(AudioStream, failingConsumersAndUnbinding) {
  // Chunks are 8000 samples and the capacity is 32000. The write of 24000 makes three chunks; the
  // consumer throws on the first, the exception leaves write, and the other two stay buffered. The
  // next one-sample write delivers those two, which brings calls to 3.
  AudioStream stream(0.5, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000.0, 2.0);
  int calls = 0;
  stream.bind([&](std::vector<float>, double) {
    if (++calls == 1) throw std::runtime_error("consumer down");
  });
  EXPECT_THROW(stream.write(std::vector<float>(24000, 1.0f)), std::runtime_error);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(stream.hasNewChunk());  // the rest stays buffered
  stream.write(std::vector<float>(1, 1.0f));
  EXPECT_EQ(calls, 3);

  Collected got;
  // This consumer unbinds the stream while it is being called. Of the two chunks in the next
  // write, only one is delivered; the other is then pulled, and withChunkIfAvailable returns its
  // callback's result wrapped in an optional.
  stream.bind([&](std::vector<float> chunk, double start) {
    got.consumer()(std::move(chunk), start);
    stream.unbind();
  });
  stream.write(std::vector<float>(16000, 1.0f));
  EXPECT_EQ(got.chunks.size(), 1u);  // unbinding inside the consumer stops delivery
  EXPECT_TRUE(stream.hasNewChunk());
  const auto later = stream.withChunkIfAvailable([](std::vector<float> chunk, double) { return chunk.size(); });
  EXPECT_EQ(later, std::optional<std::size_t>(8000));
}

TEST(AudioStream, asynchronousConsumersGetEveryChunkInOrder) {
  std::vector<double> starts;
  std::mutex mutex;
  {
    // A 0.1 s chunk is 1600 samples, so each write makes exactly one chunk. The consumer runs off
    // the writing thread, which is why starts is guarded by the mutex, and leaving the block must
    // not drop any chunk still queued.
    AudioStream stream(0.1, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000.0);
    stream.bindAsync([&](std::vector<float> chunk, double start) {
      std::lock_guard lock(mutex);
      EXPECT_EQ(chunk.size(), 1600u);
      starts.push_back(start);
    });
    for (int i = 0; i < 50; ++i) stream.write(std::vector<float>(1600, 0.5f));
  }  // the stream delivers what it handed over before it goes
  ASSERT_EQ(starts.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_NEAR(starts[i], 0.1 * i, 1e-9);
}

TEST(AudioStream, convertsPlatformBuffersToItsRate) {
  // 24000 stereo frames at 48000 Hz last 0.5 s, which is 8000 samples at the stream's 16000 Hz,
  // exactly one chunk. Both channels hold 0.5, so the converted samples stay near 0.5.
  AudioStream stream(0.5, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000.0);
  auto buffer = platform::media::PcmBuffer::make({.sampleRate = 48000, .channelCount = 2}, 24000);
  std::fill_n(buffer->floatChannelData(0), 24000, 0.5f);
  std::fill_n(buffer->floatChannelData(1), 24000, 0.5f);
  buffer->setFrameLength(24000);
  stream.write(*buffer);
  const auto chunk = stream.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_NEAR(chunk->chunk[4000], 0.5f, 1e-3f);
  // A SampleBuffer that sets only numSamples cannot be converted and must throw
  // AudioConverterError.
  EXPECT_THROW(stream.write(platform::media::SampleBuffer{.numSamples = 4}), AudioConverterError);
}

TEST(AudioBuffer, ringOfSamplesWithPartialChunks) {
  // The ring holds 10. After 6 appended and 4 taken, samples 5 and 6 remain; eight more (7 to 14)
  // wrap past the end of the storage and fill it to 10. One more append then overflows, a request
  // for 11 fails, and a partial request returns all 10 and leaves the ring empty.
  AudioBuffer ring(10);
  ring.append(ramp(6));
  EXPECT_FLOAT_EQ(ring.utilization(), 0.6f);
  EXPECT_EQ(ring.getChunk(4), ramp(4));
  ring.append(ramp(8, 7.0f));  // wraps around the end of the storage
  EXPECT_EQ(ring.peekAvailable(), ramp(10, 5.0f));
  EXPECT_THROW(ring.append(ramp(1)), AudioBufferError);
  EXPECT_EQ(ring.availableSamples(), 10u);
  EXPECT_FALSE(ring.getChunk(11));
  EXPECT_EQ(ring.getChunkWithPartial(11, true), ramp(10, 5.0f));
  EXPECT_FALSE(ring.getChunkWithPartial(1, true));
  ring.append(ramp(3));
  ring.clear();
  EXPECT_EQ(ring.availableSamples(), 0u);
  EXPECT_STREQ(AudioBufferError::overflow(5, 2).what(), "Audio buffer overflow: cannot append 5 samples, 2 free");
}

}  // namespace
}  // namespace VoxLattice
