#pragma once
// A ring buffer of float samples for one producer and one consumer, with a record of
// the chunks taken from it. Every method is serialised on the buffer's own lock.
//
//   VoxLattice::AudioBuffer ring(32000);
//   ring.append(samples);                      // throws AudioBufferError when it would overflow
//   if (auto chunk = ring.getChunk(16000)) process(*chunk);

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech/foundation/AppLogger.h"

namespace VoxLattice {

class AudioBufferError : public std::runtime_error {
 public:
  enum class Kind { overflow };
  // "Audio buffer overflow: cannot append N samples, M free"
  static AudioBufferError overflow(std::size_t requested, std::size_t available);
  Kind kind() const { return Kind::overflow; }

 private:
  using std::runtime_error::runtime_error;
};

class AudioBuffer {
 public:
  // At most this many chunk records are kept, the newest.
  static constexpr std::size_t kMaxChunkRecords = 64;

  explicit AudioBuffer(std::size_t capacity);

  // All of `samples`, or nothing: a block that does not fit the free space is refused.
  void append(std::span<const float> samples);
  // The oldest `size` samples, taken out; nothing when fewer are held or size is 0.
  std::optional<std::vector<float>> getChunk(std::size_t size);
  // As getChunk; with `allowPartial`, fewer samples (all that are held) when there
  // are not enough, and nothing only when the buffer is empty.
  std::optional<std::vector<float>> getChunkWithPartial(std::size_t requestedSize, bool allowPartial);
  // Everything held, oldest first, without taking it out.
  std::vector<float> peekAvailable() const;
  std::size_t availableSamples() const;
  void clear();
  // Occupancy: held samples / capacity (0 for a capacity of 0).
  float utilization() const;

 private:
  struct ChunkRecord {
    std::int64_t startSample;  // position in the stream of samples ever appended
    std::int64_t endSample;    // one past the last
    std::chrono::system_clock::time_point timestamp;
  };
  std::vector<float> take(std::size_t size);  // lock held

  mutable std::mutex mutex_;  // guards everything below
  AppLogger logger_;
  std::vector<float> buffer_;
  std::size_t capacity_;
  std::size_t writePosition_ = 0;
  std::size_t readPosition_ = 0;
  std::size_t count_ = 0;
  std::int64_t consumed_ = 0;  // samples taken out since creation or clear()
  std::deque<ChunkRecord> processedChunks_;
};

}  // namespace VoxLattice
