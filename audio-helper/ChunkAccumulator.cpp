/*
 * Passes audio through two threads that share one mutex and one condition variable. append()
 * copies each block into a queue; the chunk thread cuts each stream's buffer into 8000-sample
 * PCM16 chunks and queues them; the write thread emits those chunks unless output is held. Every
 * state change wakes all waiters. The busy flags let waitUntilIdle tell a block or chunk still in
 * hand from an empty queue. stop() clears both queues and joins both threads, so any partial
 * buffer is lost.
 */
#include "audio-helper/ChunkAccumulator.h"

#include <unistd.h>

#include <cmath>
#include <string>

#include "platform/jsonlines/JsonLineEmitter.h"

namespace audiohelper {
namespace {

// Logs drops 1 to 5, then only every hundredth drop (100, 200, …), so a long stall does not flood
// standard error.
bool logDue(size_t count) { return count <= 5 || count % 100 == 0; }

}  // namespace

ChunkAccumulator::ChunkAccumulator(JsonEmitter& emitter, CaptureMode, size_t maxPendingChunks)
    : emitter_(emitter), maxPendingChunks_(maxPendingChunks > 0 ? maxPendingChunks : 1) {
  // Both streams exist before the threads start, so the worker's lookups never insert into the
  // map.
  streams_[AudioSource::microphone];
  streams_[AudioSource::system];
  chunkThread_ = std::jthread([this] { chunkLoop(); });
  writeThread_ = std::jthread([this] { writeLoop(); });
}

ChunkAccumulator::~ChunkAccumulator() { stop(); }

void ChunkAccumulator::append(AudioSource source, std::span<const float> samples,
                              std::optional<double> startTimeSeconds) {
  // Empty spans never reach the worker.
  if (samples.empty()) return;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // The samples are copied because the caller's span is only valid during the call.
    blocks_.push_back({source, {samples.begin(), samples.end()}, startTimeSeconds});
  }
  changed_.notify_all();
}

void ChunkAccumulator::holdOutput() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void ChunkAccumulator::releaseOutput() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  changed_.notify_all();
}

void ChunkAccumulator::waitUntilIdle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock,
                [this] { return stopping_ || (blocks_.empty() && chunks_.empty() && !blockBusy_ && !chunkBusy_); });
}

void ChunkAccumulator::stop() {
  {
    std::lock_guard lock(mutex_);
    // A second call returns at once, so the threads are joined only once.
    if (stopping_) return;
    stopping_ = true;
    // The worker may still be processing a block; queueChunk then refuses its chunks because
    // stopping_ is set.
    blocks_.clear();
    chunks_.clear();
  }
  changed_.notify_all();
  if (chunkThread_.joinable()) chunkThread_.join();
  if (writeThread_.joinable()) writeThread_.join();
}

size_t ChunkAccumulator::droppedChunkCount() const {
  std::lock_guard lock(mutex_);
  return droppedChunks_;
}

void ChunkAccumulator::chunkLoop() {
  for (;;) {
    Block block;
    {
      std::unique_lock lock(mutex_);
      // Clears the busy flag and notifies before waiting, so waitUntilIdle sees the worker idle
      // once the last block is processed.
      blockBusy_ = false;
      changed_.notify_all();
      changed_.wait(lock, [this] { return stopping_ || !blocks_.empty(); });
      if (stopping_) return;
      block = std::move(blocks_.front());
      blocks_.pop_front();
      blockBusy_ = true;
    }
    process(block);
  }
}

void ChunkAccumulator::process(Block& block) {
  Stream& stream = streams_[block.source];
  if (stream.buffer.empty()) {
    // A block that begins an empty buffer brings its own time (after a gap, the time
    // jumps ahead). Without one, or with one earlier than the running sample count
    // (a source that delivered faster than its clock), the stream's count goes on, so
    // chunk times never run backwards.
    if (block.startTimeSeconds && (!stream.startTimeSeconds || *block.startTimeSeconds >= *stream.startTimeSeconds)) {
      stream.startTimeSeconds = block.startTimeSeconds;
    }
  } else if (!stream.startTimeSeconds && block.startTimeSeconds) {
    // The first time stamp of a stream that began without them: count back over what
    // is buffered.
    stream.startTimeSeconds = *block.startTimeSeconds - static_cast<double>(stream.buffer.size()) / kOutputSampleRateHz;
  }
  // For example, 7000 buffered samples plus a block of 3000 make 10000: one chunk is cut, and the
  // 2000 samples left over move to the front.
  stream.buffer.insert(stream.buffer.end(), block.samples.begin(), block.samples.end());

  size_t offset = 0;
  while (stream.buffer.size() - offset >= kChunkSamples) {
    Chunk chunk;
    chunk.source = block.source;
    chunk.pcm16 = encodePcm16(std::span(stream.buffer).subspan(offset, kChunkSamples));
    offset += kChunkSamples;
    // Without a start time the chunk has no capture time and nothing advances; with one, each
    // chunk moves the time on by 8000 / 16000 = 0.5 s.
    if (stream.startTimeSeconds) {
      chunk.captureStartMs = captureStartMilliseconds(*stream.startTimeSeconds);
      *stream.startTimeSeconds += static_cast<double>(kChunkSamples) / kOutputSampleRateHz;
    }
    queueChunk(std::move(chunk));
  }
  // Erases once after the loop instead of once per chunk.
  if (offset > 0)
    stream.buffer.erase(stream.buffer.begin(), stream.buffer.begin() + static_cast<std::ptrdiff_t>(offset));
}

void ChunkAccumulator::queueChunk(Chunk chunk) {
  size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // When the queue is full the new chunk is dropped and the older ones stay queued; the counter
    // covers both streams.
    if (chunks_.size() >= maxPendingChunks_) {
      dropped = ++droppedChunks_;
    } else {
      chunks_.push_back(std::move(chunk));
    }
  }
  if (dropped > 0) {
    // Logged outside the mutex; chunk was not moved in this branch, so its source can still be
    // read.
    if (logDue(dropped)) {
      std::string line = "AUDIO_HELPER: Dropped " + std::string(rawValue(chunk.source)) + " chunk #" +
                         std::to_string(dropped) + " (standard output is not keeping up)\n";
      platform::concurrency::writeFully(STDERR_FILENO, line);
    }
    return;
  }
  changed_.notify_all();
}

void ChunkAccumulator::writeLoop() {
  for (;;) {
    Chunk chunk;
    {
      std::unique_lock lock(mutex_);
      chunkBusy_ = false;
      changed_.notify_all();
      // While output is held, chunks pile up to the bound; releaseOutput's notification wakes this
      // wait.
      changed_.wait(lock, [this] { return stopping_ || (!chunks_.empty() && !held_); });
      if (stopping_) return;
      chunk = std::move(chunks_.front());
      chunks_.pop_front();
      chunkBusy_ = true;
    }
    // Written outside the lock, so a slow standard output blocks neither append() nor the worker.
    emitter_.chunk(chunk.source, chunk.pcm16, chunk.captureStartMs);
  }
}

// For example, 0.5 becomes 16383.5, truncated to 16383 (0x3FFF), giving the bytes 0xFF and 0x3F;
// -1.0 becomes -32767, stored in two's complement as 0x8001.
std::vector<uint8_t> ChunkAccumulator::encodePcm16(std::span<const float> samples) {
  std::vector<uint8_t> bytes(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    const float x = samples[i];
    int16_t v = 0;
    if (std::isnan(x)) {
      v = 0;
    } else if (x >= 1.0f) {
      v = 32767;
    } else {
      v = static_cast<int16_t>(std::max(x, -1.0f) * 32767.0f);
    }
    // The low byte is written first, which gives little-endian order.
    const auto u = static_cast<uint16_t>(v);
    bytes[2 * i] = static_cast<uint8_t>(u & 0xff);
    bytes[2 * i + 1] = static_cast<uint8_t>(u >> 8);
  }
  return bytes;
}

std::optional<int64_t> ChunkAccumulator::captureStartMilliseconds(double seconds) {
  const double ms = seconds * 1000.0;
  // 2^63 as a double; anything at or beyond it does not fit.
  if (!std::isfinite(ms) || std::fabs(ms) >= 9.2233720368547758e18) return std::nullopt;
  // Below 2^63 in magnitude llround cannot overflow; for example, 2.0 s becomes 2000.
  return static_cast<int64_t>(std::llround(ms));
}

}  // namespace audiohelper
