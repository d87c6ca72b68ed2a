#pragma once
// Cuts a live stream of mono samples into fixed-length, possibly overlapping chunks
// with stream times, and hands each chunk to a bound consumer as soon as it is whole.
//
//   VoxLattice::AudioStream stream(1.0, 0.5, 0.0, AudioStreamChunkingStrategy::useFixedSkip,
//                                  AudioStreamStartupStrategy::rampUpChunkSize, 16000.0);
//   stream.bind([](std::vector<float> chunk, double start) { recognise(chunk, start); });
//   stream.write(samples, captureEndTime);   // gaps become silence, overlaps overwrite
//
// Chunking: useFixedSkip advances by `chunkSkip` seconds from chunk to chunk;
// useMostRecent always takes the newest `chunkDuration` seconds. Start-up: startSilent
// counts chunkDuration - chunkSkip seconds of silence as already written;
// rampUpChunkSize lets the first chunks grow by one skip at a time; waitForFullChunk
// waits for a whole chunk.
//
// Any thread may write, read or bind. Plain consumers run on the writing thread, after
// the stream's lock is released; asynchronous ones run on the stream's own delivery
// thread, in order.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/media/PcmBuffer.h"
#include "platform/media/SampleBuffer.h"
#include "speech/foundation/AppLogger.h"
#include "speech/foundation/AudioConverter.h"

namespace VoxLattice {

enum class AudioStreamChunkingStrategy { useFixedSkip, useMostRecent };
enum class AudioStreamStartupStrategy { startSilent, rampUpChunkSize, waitForFullChunk };

class AudioStreamError : public std::runtime_error {
 public:
  enum class Kind { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };

  explicit AudioStreamError(Kind kind);
  Kind kind() const { return kind_; }
  bool operator==(const AudioStreamError& other) const { return kind_ == other.kind_; }

 private:
  Kind kind_;
};

class AudioStream {
 public:
  // A consumer of one chunk and its start time in stream seconds; it may throw.
  using Consumer = std::function<void(std::vector<float> chunk, double chunkStartTime)>;
  struct Chunk {
    std::vector<float> chunk;
    double chunkStartTime;
  };

  // Durations in seconds. No `chunkSkip` means chunkDuration; no capacity means
  // chunkDuration + chunkSkip. Throws AudioStreamError: invalidChunkDuration when the
  // chunk rounds to fewer than 1 sample, invalidChunkSkip when the skip rounds to fewer
  // than 1 sample or more than the chunk, bufferTooSmall when the capacity rounds to
  // fewer samples than a chunk.
  AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
              AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
              double sampleRate, std::optional<double> bufferCapacitySeconds = std::nullopt);
  ~AudioStream();
  AudioStream(const AudioStream&) = delete;
  AudioStream& operator=(const AudioStream&) = delete;

  double sampleRate() const { return sampleRate_; }
  double chunkDuration() const { return chunkDuration_; }
  double chunkSkip() const { return chunkSkip_; }
  double chunkOverlap() const { return chunkDuration_ - chunkSkip_; }
  std::int64_t chunkSize() const { return chunkSize_; }
  std::int64_t skipSize() const { return skipSize_; }
  std::int64_t overlapSize() const { return chunkSize_ - skipSize_; }
  AudioStreamChunkingStrategy chunkingStrategy() const { return chunkingStrategy_; }
  bool hasNewChunk() const;

  // Replaces the bound consumer.
  void bind(Consumer consumer);
  // Binds a consumer that runs on the stream's delivery thread; write() returns without
  // waiting for it. An error it throws is logged.
  void bindAsync(Consumer consumer);
  void unbind();

  // `atTime`: the stream time at which the block ends (just after its last sample).
  // A time past the expected end inserts silence first; an earlier one overwrites the
  // newest samples. A time that is not finite is ignored. Errors of a plain consumer
  // end the write and pass through; the chunks after it stay buffered.
  void write(std::span<const float> samples, std::optional<double> atTime = std::nullopt);
  // Platform buffers are first converted to mono at the stream's rate; a conversion
  // error ends the write before anything is stored.
  void write(const platform::media::PcmBuffer& buffer, std::optional<double> atTime = std::nullopt);
  void write(const platform::media::SampleBuffer& sampleBuffer, std::optional<double> atTime = std::nullopt);

  std::optional<Chunk> readChunkIfAvailable();
  // Calls `body(chunk, startTime)` with the next chunk and returns its result, or
  // nothing when no chunk is ready. `body` must return a value.
  template <class Body>
  auto withChunkIfAvailable(Body&& body) -> std::optional<decltype(body(std::vector<float>{}, 0.0))> {
    auto chunk = readChunkIfAvailable();
    if (!chunk) return std::nullopt;
    return body(std::move(chunk->chunk), chunk->chunkStartTime);
  }

 private:
  // The parts below take the state lock themselves or expect it held (noted).
  std::int64_t prepareToAppend(std::int64_t count, std::int64_t cap, std::int64_t shiftTo);  // lock held
  void appendSamples(const float* samples, std::int64_t count);                              // lock held
  void appendZeros(std::int64_t count, std::int64_t beforeAdding);                           // lock held
  void dropOldest(std::int64_t count);                                                       // lock held
  std::int64_t shiftTarget() const;                                                          // lock held
  Consumer currentConsumer() const;
  void deliveryLoop(std::stop_token stop);

  const double sampleRate_;
  const double chunkDuration_;
  const double chunkSkip_;
  std::int64_t chunkSize_ = 0;
  std::int64_t skipSize_ = 0;
  const AudioStreamChunkingStrategy chunkingStrategy_;
  AppLogger logger_;

  mutable std::shared_mutex mutex_;  // guards writeIndex_, consumer_, temporaryChunkSize_, bufferStartTime_, buffer_
  std::int64_t writeIndex_ = 0;
  Consumer consumer_;
  std::int64_t temporaryChunkSize_ = 0;
  double bufferStartTime_ = 0.0;
  std::vector<float> buffer_;

  std::optional<AudioConverter> converter_;

  // The delivery thread of asynchronous consumers, started by the first bindAsync().
  std::mutex deliveryMutex_;  // guards pending_ and the start of deliveryThread_
  std::condition_variable_any deliveryReady_;
  std::deque<std::pair<Consumer, Chunk>> pending_;
  std::jthread deliveryThread_;
};

}  // namespace VoxLattice
