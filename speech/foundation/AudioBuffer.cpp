/*
 * Keeps samples in a fixed vector used as a ring. Write and read positions advance modulo the
 * capacity, and count_ holds the number of samples present. append and take each copy in at most
 * two runs, split where the storage ends. Every take adds a record of the stream positions it
 * removed, trimmed to the newest 64. Public methods take mutex_, and take() relies on its caller
 * already holding it.
 */
#include "speech/foundation/AudioBuffer.h"

#include <algorithm>

namespace VoxLattice {

AudioBufferError AudioBufferError::overflow(std::size_t requested, std::size_t available) {
  return AudioBufferError("Audio buffer overflow: cannot append " + std::to_string(requested) + " samples, " +
                          std::to_string(available) + " free");
}

// With a capacity of 0, only empty appends pass, so the loops that divide by the capacity never
// run.
AudioBuffer::AudioBuffer(std::size_t capacity) : logger_("AudioBuffer"), buffer_(capacity, 0.0f), capacity_(capacity) {}

void AudioBuffer::append(std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  // Comparing against the free space, rather than adding to count_, cannot overflow. count_ never
  // exceeds capacity_, so the subtraction cannot wrap.
  if (samples.size() > capacity_ - count_) {
    logger_.warning("Refused " + std::to_string(samples.size()) + " samples with " +
                    std::to_string(capacity_ - count_) + " free");
    throw AudioBufferError::overflow(samples.size(), capacity_ - count_);
  }
  std::size_t done = 0;
  while (done < samples.size()) {
    // With capacity 8, write position 6 and 5 samples, the first run copies 2 samples. The
    // position then wraps to 0 and the second run copies 3.
    const std::size_t run = std::min(samples.size() - done, capacity_ - writePosition_);
    std::copy_n(samples.data() + done, run, buffer_.data() + writePosition_);
    writePosition_ = (writePosition_ + run) % capacity_;
    done += run;
  }
  count_ += samples.size();
}

std::vector<float> AudioBuffer::take(std::size_t size) {
  std::vector<float> out(size);
  std::size_t done = 0;
  while (done < size) {
    const std::size_t run = std::min(size - done, capacity_ - readPosition_);
    std::copy_n(buffer_.data() + readPosition_, run, out.data() + done);
    readPosition_ = (readPosition_ + run) % capacity_;
    done += run;
  }
  count_ -= size;
  // The record spans the positions in the stream of all samples taken so far. For example, after
  // two takes of 160 samples the record is [160, 320).
  processedChunks_.push_back(
      {consumed_, consumed_ + static_cast<std::int64_t>(size), std::chrono::system_clock::now()});
  if (processedChunks_.size() > kMaxChunkRecords) processedChunks_.pop_front();
  consumed_ += static_cast<std::int64_t>(size);
  return out;
}

std::optional<std::vector<float>> AudioBuffer::getChunk(std::size_t size) { return getChunkWithPartial(size, false); }

std::optional<std::vector<float>> AudioBuffer::getChunkWithPartial(std::size_t requestedSize, bool allowPartial) {
  std::lock_guard lock(mutex_);
  if (requestedSize == 0 || count_ == 0) return std::nullopt;
  // With 100 samples held: a request for 160 gives nothing, or all 100 when partial chunks are
  // allowed.
  if (count_ >= requestedSize) return take(requestedSize);
  if (allowPartial) return take(count_);
  return std::nullopt;
}

std::vector<float> AudioBuffer::peekAvailable() const {
  std::lock_guard lock(mutex_);
  std::vector<float> out(count_);
  // Each index wraps separately, so samples stored across the end of the storage still come out
  // oldest first.
  for (std::size_t i = 0; i < count_; ++i) out[i] = buffer_[(readPosition_ + i) % capacity_];
  return out;
}

std::size_t AudioBuffer::availableSamples() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void AudioBuffer::clear() {
  std::lock_guard lock(mutex_);
  writePosition_ = readPosition_ = count_ = 0;
  // Stream positions restart at 0, so records made after a clear do not continue the old count.
  consumed_ = 0;
  processedChunks_.clear();
}

float AudioBuffer::utilization() const {
  std::lock_guard lock(mutex_);
  return capacity_ == 0 ? 0.0f : static_cast<float>(count_) / static_cast<float>(capacity_);
}

}  // namespace VoxLattice
