#pragma once
// Turns 16 kHz mono blocks of any size into 0.5 s chunk events (8000 samples, PCM16LE,
// base64), one buffer and one start time per stream, so the microphone and the system
// audio never mix.
//
//   ChunkAccumulator chunker(emitter, CaptureMode::microphone);
//   chunker.append(AudioSource::microphone, samples, 10.0);   // returns at once
//
// append() hands the block to the accumulator's worker thread; chunk lines go to a
// writer thread. When standard output does not keep up, at most `maxPendingChunks`
// lines wait; further chunks are dropped and counted on standard error rather than
// piling up in memory.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "audio-helper/AudioSource.h"
#include "audio-helper/CaptureMode.h"
#include "audio-helper/JsonEmitter.h"

namespace audiohelper {

class ChunkAccumulator {
 public:
  static constexpr size_t kChunkSamples = 8000;
  static constexpr double kOutputSampleRateHz = 16000.0;
  // 20 s of audio of both streams.
  static constexpr size_t kDefaultMaxPendingChunks = 80;

  ChunkAccumulator(JsonEmitter& emitter, CaptureMode mode, size_t maxPendingChunks = kDefaultMaxPendingChunks);
  ~ChunkAccumulator();
  ChunkAccumulator(const ChunkAccumulator&) = delete;
  ChunkAccumulator& operator=(const ChunkAccumulator&) = delete;

  // `samples`: 16 kHz mono; `startTimeSeconds`: time of its first sample, if known.
  void append(AudioSource source, std::span<const float> samples, std::optional<double> startTimeSeconds);

  // While held, chunk lines wait (within the bound) instead of being written: the
  // runtime holds them until its ready event is out, so no chunk precedes it.
  void holdOutput();
  void releaseOutput();

  // Returns once every block appended before the call is chunked and its lines written
  // or dropped.
  void waitUntilIdle();
  // Ends both threads; what is buffered or waiting is dropped, later appends ignored.
  void stop();

  // Each sample to 16-bit little-endian: clamped to -1...1, times 32767, truncated;
  // not-a-number becomes 0.
  static std::vector<uint8_t> encodePcm16(std::span<const float> samples);
  // Seconds to whole milliseconds, halves away from zero; nothing when not finite or
  // out of the 64-bit range.
  static std::optional<int64_t> captureStartMilliseconds(double seconds);

  size_t droppedChunkCount() const;

 private:
  struct Block {
    AudioSource source;
    std::vector<float> samples;
    std::optional<double> startTimeSeconds;
  };
  struct Chunk {
    AudioSource source;
    std::vector<uint8_t> pcm16;
    std::optional<int64_t> captureStartMs;
  };
  struct Stream {
    std::vector<float> buffer;
    std::optional<double> startTimeSeconds;  // of buffer[0]
  };

  void chunkLoop();
  void writeLoop();
  void process(Block& block);
  void queueChunk(Chunk chunk);

  JsonEmitter& emitter_;
  const size_t maxPendingChunks_;

  mutable std::mutex mutex_;  // guards everything from here to the threads
  std::condition_variable changed_;
  std::deque<Block> blocks_;
  std::deque<Chunk> chunks_;
  bool blockBusy_ = false;  // the worker holds a block taken from blocks_
  bool chunkBusy_ = false;  // the writer is writing a chunk taken from chunks_
  bool stopping_ = false;
  bool held_ = false;
  size_t droppedChunks_ = 0;

  std::map<AudioSource, Stream> streams_;  // the worker's alone

  std::jthread chunkThread_;
  std::jthread writeThread_;
};

}  // namespace audiohelper
