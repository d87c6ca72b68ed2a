/*
 * Tests the accumulator that cuts each source's float blocks into 8000-sample chunks and writes
 * them as JSON "chunk" lines. Each test reads the written lines back and checks chunk count, size,
 * source, first sample and start time. Start times come from a running sample count at 16 kHz, so
 * one chunk is 500 ms. The other tests cover separate sources, sample and millisecond conversion,
 * and dropping chunks when the output pipe does not drain.
 */
#include "audio-helper/ChunkAccumulator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "testing/Base64.h"
#include "testing/LineFile.h"
#include "testing/OutputCapture.h"

namespace audiohelper {
namespace {

struct Event {
  std::string source;
  std::vector<int16_t> samples;
  std::optional<int64_t> startMs;
};

// Parses every captured line and expects each to be a chunk. The base64 payload is decoded back to
// int16 samples, and capture_start_ms is left empty when the key is absent.
std::vector<Event> events(const voxl::testing::LineFile& out) {
  std::vector<Event> result;
  for (const auto& line : out.lines()) {
    const auto json = nlohmann::json::parse(line);
    EXPECT_EQ(json["type"], "chunk");
    Event event{json["source"], voxl::testing::pcm16FromBase64(json["payload"].get<std::string>()), std::nullopt};
    if (json.contains("capture_start_ms")) event.startMs = json["capture_start_ms"].get<int64_t>();
    result.push_back(std::move(event));
  }
  return result;
}

// A block's time is used only when the buffer is empty and the time is not earlier than the
// running count. Otherwise the count wins, adding 500 ms per chunk.
TEST(ChunkAccumulator, cutsChunksAndTimesThemFromTheStreamsSampleCount) {
  voxl::testing::LineFile out;
  JsonEmitter emitter(out.fd());
  ChunkAccumulator chunker(emitter, CaptureMode::microphone);
  const auto mic = AudioSource::microphone;
  chunker.append(mic, std::vector<float>(20000, 0.5f), 10.0);         // 10000, 10500; 4000 left at 11.0
  chunker.append(mic, std::vector<float>(4000, 0.5f), 11.3);          // the block's own time is ignored: 11000
  chunker.append(mic, std::vector<float>(8000, 0.5f), 12.0);          // begins an empty buffer: 12000
  chunker.append(mic, std::vector<float>(8000, 0.5f), std::nullopt);  // continues the count: 12500
  chunker.append(mic, std::vector<float>(8000, 0.5f), 12.7);          // earlier than the count: 13000
  chunker.append(mic, {}, 99.0);                                      // empty: nothing changes
  chunker.append(mic, std::vector<float>(7999, 0.5f), 20.0);          // never emitted
  chunker.waitUntilIdle();
  const auto got = events(out);
  // 20000+4000+8000+8000+8000 samples make exactly six chunks, and the last 7999 stay buffered.
  ASSERT_EQ(got.size(), 6u);
  const int64_t expected[] = {10000, 10500, 11000, 12000, 12500, 13000};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].source, "microphone");
    EXPECT_EQ(got[i].samples.size(), 8000u);
    EXPECT_EQ(got[i].startMs, expected[i]) << i;
  }
  // 0.5 × 32767 = 16383.5, and the fraction is dropped.
  EXPECT_EQ(got[0].samples[0], 16383);
}

TEST(ChunkAccumulator, keepsTheStreamsApartAndDerivesTimesForLateTimeStamps) {
  voxl::testing::LineFile out;
  JsonEmitter emitter(out.fd());
  ChunkAccumulator chunker(emitter, CaptureMode::mixed);
  for (int i = 0; i < 4; ++i) {
    // The microphone blocks are stamped 250 ms apart, which matches 4000 samples each. This gives
    // 1000 and 1500 ms for the two chunks.
    chunker.append(AudioSource::microphone, std::vector<float>(4000, 0.25f), 1.0 + 0.25 * i);
    if (i < 3) chunker.append(AudioSource::system, std::vector<float>(4000, -0.25f), std::nullopt);
  }
  chunker.waitUntilIdle();
  std::vector<Event> mic, system;
  for (auto& event : events(out)) (event.source == "microphone" ? mic : system).push_back(event);
  ASSERT_EQ(mic.size(), 2u);
  EXPECT_EQ(mic[0].startMs, 1000);
  EXPECT_EQ(mic[1].startMs, 1500);
  // 0.25 × 32767 = 8191.75, which becomes 8191.
  EXPECT_EQ(mic[0].samples[0], 8191);
  ASSERT_EQ(system.size(), 1u);
  // Three untimed system blocks make 12000 samples: one chunk with no start and 4000 left in the
  // buffer.
  EXPECT_EQ(system[0].startMs, std::nullopt);
  EXPECT_EQ(system[0].samples[0], -8191);

  // The system stream began without times; its first time stamp counts back over the
  // 4000 samples still buffered, and later untimed blocks continue from there.
  chunker.append(AudioSource::system, std::vector<float>(4000, -0.25f), 7.25);
  chunker.append(AudioSource::system, std::vector<float>(8000, -0.25f), std::nullopt);
  chunker.waitUntilIdle();
  // Parses the whole file again, so indices 3 and 4 are the two chunks just added.
  const auto all = events(out);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[3].source, "system");
  // 7.25 s minus the 4000 buffered samples (250 ms) gives 7000.
  EXPECT_EQ(all[3].startMs, 7000);
  EXPECT_EQ(all[4].startMs, 7500);
}

TEST(ChunkAccumulator, convertsSamplesAndMilliseconds) {
  const std::vector<float> samples = {1.0f, 0.5f, 0.75f, -1.0f, -2.0f, 7.0f, NAN, -0.0f};
  const std::vector<int16_t> expected = {32767, 16383, 24575, -32767, -32767, 32767, 0, 0};
  const auto bytes = ChunkAccumulator::encodePcm16(samples);
  // Eight samples give 16 bytes, two little-endian bytes each.
  ASSERT_EQ(bytes.size(), 16u);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)), expected[i]) << i;
  }
  struct Case {
    double seconds;
    std::optional<int64_t> ms;
  };
  // 1.0625 s is 1062.5 ms and rounds away from zero to 1063. NaN, infinity and values beyond the
  // int64 range give no time.
  const Case cases[] = {{1.0625, 1063},           {-1.0625, -1063},     {0.0, 0}, {12.3456, 12346}, {NAN, std::nullopt},
                        {INFINITY, std::nullopt}, {1e300, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(ChunkAccumulator::captureStartMilliseconds(c.seconds), c.ms);
  }
}

TEST(ChunkAccumulator, dropsWholeChunksWhenStandardOutputStallsAndReportsThem) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // Shrinks the pipe to 4096 bytes so that the first chunk line, over 20000 base64 characters,
  // blocks the writer.
  fcntl(pipeFds[1], F_SETPIPE_SZ, 4096);
  // Captures standard error so the drop reports can be checked.
  voxl::testing::OutputCapture errors(STDERR_FILENO);
  size_t dropped = 0;
  std::string written;
  {
    JsonEmitter emitter(pipeFds[1]);
    // The third argument, 3, is the number of chunks that may wait behind the one being written.
    ChunkAccumulator chunker(emitter, CaptureMode::microphone, 3);
    // Nobody reads the pipe: the first line blocks the writer, three wait, the rest drop.
    for (int i = 0; i < 12; ++i) chunker.append(AudioSource::microphone, std::vector<float>(8000, 0.1f), i * 0.5);
    // Polls for up to about 2 s until the eight expected drops are counted.
    for (int tries = 0; tries < 200 && chunker.droppedChunkCount() < 8; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    dropped = chunker.droppedChunkCount();
    // Read what was written so the writer can finish its line, then stop.
    std::thread reader([fd = pipeFds[0], &written] {
      char buffer[65536];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof buffer)) > 0) written.append(buffer, static_cast<size_t>(n));
    });
    chunker.waitUntilIdle();
    chunker.stop();
    close(pipeFds[1]);
    reader.join();
  }
  close(pipeFds[0]);
  // One line was being written when the others came, three waited: the rest dropped
  // (one more when the writer had not yet taken the first).
  EXPECT_GE(dropped, 8u);
  EXPECT_LE(dropped, 9u);
  size_t lines = 0;
  for (size_t start = 0, end; (end = written.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_EQ(nlohmann::json::parse(written.substr(start, end - start))["type"], "chunk");
    ++lines;
  }
  // Every chunk is either written as a whole line or counted as dropped.
  EXPECT_EQ(lines + dropped, 12u);
  EXPECT_EQ(written.back(), '\n');
  const std::string text = errors.text();
  EXPECT_NE(text.find("AUDIO_HELPER: Dropped microphone chunk #1 (standard output is not keeping up)"),
            std::string::npos);
  // At least eight drops happen, but only #5 and not #6 appears, so only the first five drops are
  // reported.
  EXPECT_NE(text.find("chunk #5 "), std::string::npos);
  EXPECT_EQ(text.find("chunk #6 "), std::string::npos);
}

}  // namespace
}  // namespace audiohelper
