/*
 * Keeps a sample buffer whose first sample lies at bufferStartTime_ and whose filled part ends at
 * writeIndex_, and cuts chunks from it. write() aligns each block to its stated time and appends
 * it under the exclusive lock. Then, without the lock, it pulls ready chunks through
 * readChunkIfAvailable for the bound consumer. temporaryChunkSize_ is the next chunk's size, grown
 * by one skip per chunk up to chunkSize_.
 */
#include "speech/foundation/AudioStream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace VoxLattice {

namespace {

const char* errorText(AudioStreamError::Kind kind) {
  switch (kind) {
    case AudioStreamError::Kind::bufferTooSmall: return "AudioStreamError.bufferTooSmall";
    case AudioStreamError::Kind::invalidChunkSkip: return "AudioStreamError.invalidChunkSkip";
    case AudioStreamError::Kind::invalidChunkDuration: return "AudioStreamError.invalidChunkDuration";
  }
  return "AudioStreamError";
}

// Seconds times rate, rounded half away from zero; absent when not representable.
std::optional<std::int64_t> samplesOf(double seconds, double rate) {
  // 0.5 s at 16000 Hz gives 8000. The bound of 9e15 stays below 2^53, up to which doubles hold
  // every integer exactly.
  const double value = seconds * rate;
  if (!std::isfinite(value) || std::abs(value) > 9.0e15) return std::nullopt;
  return static_cast<std::int64_t>(std::llround(value));
}

}  // namespace

AudioStreamError::AudioStreamError(Kind kind) : std::runtime_error(errorText(kind)), kind_(kind) {}

AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                         double sampleRate, std::optional<double> bufferCapacitySeconds)
    : sampleRate_(sampleRate),
      chunkDuration_(chunkDuration),
      chunkSkip_(chunkSkip.value_or(chunkDuration)),
      chunkingStrategy_(chunkingStrategy),
      logger_("AudioStream") {
  // With 1.0 s, 0.5 s and 16000 Hz: chunk 16000, skip 8000, default capacity (1.0 + 0.5) × 16000 =
  // 24000.
  const auto chunk = samplesOf(chunkDuration_, sampleRate_);
  const auto skip = samplesOf(chunkSkip_, sampleRate_);
  if (!chunk || *chunk < 1) throw AudioStreamError(AudioStreamError::Kind::invalidChunkDuration);
  if (!skip || *skip < 1 || *skip > *chunk) throw AudioStreamError(AudioStreamError::Kind::invalidChunkSkip);
  chunkSize_ = *chunk;
  skipSize_ = *skip;
  const auto capacity = samplesOf(bufferCapacitySeconds.value_or(chunkDuration_ + chunkSkip_), sampleRate_);
  if (!capacity || *capacity < chunkSize_) throw AudioStreamError(AudioStreamError::Kind::bufferTooSmall);
  buffer_.assign(static_cast<std::size_t>(*capacity), 0.0f);
  converter_.emplace(sampleRate_);

  switch (startupStrategy) {
    case AudioStreamStartupStrategy::startSilent:
      // Counts chunk − skip samples (8000 above) of the zero-filled buffer as written and dates
      // the buffer that much earlier, so the first chunk needs one skip of real audio.
      writeIndex_ = chunkSize_ - skipSize_;
      temporaryChunkSize_ = chunkSize_;
      bufferStartTime_ = streamStartTime - (chunkDuration_ - chunkSkip_);
      break;
    case AudioStreamStartupStrategy::rampUpChunkSize:
      temporaryChunkSize_ = skipSize_;
      bufferStartTime_ = streamStartTime;
      break;
    case AudioStreamStartupStrategy::waitForFullChunk:
      temporaryChunkSize_ = chunkSize_;
      bufferStartTime_ = streamStartTime;
      break;
  }
}

AudioStream::~AudioStream() {
  // Stopping wakes the delivery loop, which still delivers queued chunks; join waits for them
  // before members are destroyed.
  if (deliveryThread_.joinable()) {
    deliveryThread_.request_stop();
    deliveryReady_.notify_all();
    deliveryThread_.join();
  }
}

bool AudioStream::hasNewChunk() const {
  std::shared_lock lock(mutex_);
  return writeIndex_ >= temporaryChunkSize_;
}

void AudioStream::bind(Consumer consumer) {
  std::unique_lock lock(mutex_);
  consumer_ = std::move(consumer);
}

void AudioStream::bindAsync(Consumer consumer) {
  {
    std::lock_guard lock(deliveryMutex_);
    // Checked under deliveryMutex_, so concurrent calls start only one thread.
    if (!deliveryThread_.joinable())
      deliveryThread_ = std::jthread([this](std::stop_token stop) { deliveryLoop(stop); });
  }
  // Held through a shared pointer so the bound lambda stays copyable. Each queued job carries its
  // own copy of the consumer, so a later bind leaves queued chunks alone.
  auto shared = std::make_shared<Consumer>(std::move(consumer));
  bind([this, shared](std::vector<float> chunk, double start) {
    {
      std::lock_guard lock(deliveryMutex_);
      pending_.emplace_back(*shared, Chunk{std::move(chunk), start});
    }
    deliveryReady_.notify_one();
  });
}

void AudioStream::deliveryLoop(std::stop_token stop) {
  for (;;) {
    std::pair<Consumer, Chunk> job;
    {
      std::unique_lock lock(deliveryMutex_);
      // Chunks already handed over are delivered before the thread ends.
      deliveryReady_.wait(lock, stop, [this] { return !pending_.empty(); });
      if (pending_.empty()) return;
      job = std::move(pending_.front());
      pending_.pop_front();
    }
    try {
      // Runs outside deliveryMutex_, so writers keep queueing meanwhile.
      job.first(std::move(job.second.chunk), job.second.chunkStartTime);
    } catch (const std::exception& e) {
      logger_.error(std::string("Asynchronous chunk consumer failed: ") + e.what());
    }
  }
}

void AudioStream::unbind() {
  std::unique_lock lock(mutex_);
  consumer_ = nullptr;
}

AudioStream::Consumer AudioStream::currentConsumer() const {
  std::shared_lock lock(mutex_);
  return consumer_;
}

std::int64_t AudioStream::shiftTarget() const {
  // After an overflow, useMostRecent keeps just the next chunk's worth; useFixedSkip keeps the
  // buffer full, dropping only the excess.
  return chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_
                                                                         : static_cast<std::int64_t>(buffer_.size());
}

void AudioStream::dropOldest(std::int64_t count) {
  // When count reaches writeIndex_ nothing is moved, and writeIndex_ may go negative;
  // prepareToAppend reads that as samples of the next block still to drop.
  if (count < writeIndex_) {
    std::memmove(buffer_.data(), buffer_.data() + count, static_cast<std::size_t>(writeIndex_ - count) * sizeof(float));
  }
  writeIndex_ -= count;
  bufferStartTime_ += static_cast<double>(count) / sampleRate_;
}

// Makes room and returns how many of the block's samples to store at writeIndex_. Example,
// capacity 24000, fixed skip: writeIndex_ 20000 and count 6000 give end 26000; 2000 are dropped
// and 6000 stored at 18000.
std::int64_t AudioStream::prepareToAppend(std::int64_t count, std::int64_t cap, std::int64_t shiftTo) {
  std::int64_t end = writeIndex_ + count;
  if (end > cap) {
    dropOldest(end - shiftTo);
    end = shiftTo;
  }
  if (end <= 0) {
    writeIndex_ = end;
    return 0;
  }
  if (writeIndex_ >= 0) return count;
  // The drop reached into this block: its earliest samples are discarded.
  const std::int64_t added = count + writeIndex_;
  writeIndex_ = 0;
  return added;
}

void AudioStream::appendSamples(const float* samples, std::int64_t count) {
  const auto capacity = static_cast<std::int64_t>(buffer_.size());
  const std::int64_t added = prepareToAppend(count, capacity, shiftTarget());
  if (added <= 0) return;
  std::memcpy(buffer_.data() + writeIndex_, samples + (count - added), static_cast<std::size_t>(added) * sizeof(float));
  writeIndex_ += added;
}

void AudioStream::appendZeros(std::int64_t count, std::int64_t beforeAdding) {
  const auto capacity = static_cast<std::int64_t>(buffer_.size());
  // beforeAdding lowers both limits by the block that follows, so room for it remains after the
  // zeros.
  const std::int64_t added = prepareToAppend(count, capacity - beforeAdding, shiftTarget() - beforeAdding);
  if (added <= 0) return;
  std::fill_n(buffer_.data() + writeIndex_, added, 0.0f);
  writeIndex_ += added;
}

void AudioStream::write(std::span<const float> samples, std::optional<double> atTime) {
  const auto n = static_cast<std::int64_t>(samples.size());
  if (n == 0) return;
  {
    std::unique_lock lock(mutex_);
    const auto stated = atTime ? samplesOf(*atTime, sampleRate_) : std::nullopt;
    const auto start = samplesOf(bufferStartTime_, sampleRate_);
    if (stated && start) {
      // Stated end minus expected end. Example at 16000 Hz: start 2.0 s (32000), writeIndex_ 8000,
      // block 1600, atTime 2.7 s (43200) gives 43200 − 41600 = 1600 zeros first.
      const std::int64_t gap = *stated - (*start + writeIndex_ + n);
      if (gap > 0) {
        appendZeros(gap, n);
      } else if (gap < 0) {
        // Moves the write position back so the block overwrites the newest samples; going past the
        // buffer's start moves bufferStartTime_ earlier instead.
        writeIndex_ += gap;
        if (writeIndex_ < 0) {
          bufferStartTime_ += static_cast<double>(writeIndex_) / sampleRate_;
          writeIndex_ = 0;
        }
      }
    }
    appendSamples(samples.data(), n);
  }
  // The consumer is re-read each round, so an unbind between chunks stops delivery; a thrown error
  // leaves later chunks buffered.
  Consumer consumer = currentConsumer();
  while (consumer && hasNewChunk()) {
    auto chunk = readChunkIfAvailable();
    if (!chunk) break;
    consumer(std::move(chunk->chunk), chunk->chunkStartTime);
    consumer = currentConsumer();
  }
}

void AudioStream::write(const platform::media::PcmBuffer& buffer, std::optional<double> atTime) {
  const std::vector<float> samples = converter_->resampleBuffer(buffer);
  write(samples, atTime);
}

void AudioStream::write(const platform::media::SampleBuffer& sampleBuffer, std::optional<double> atTime) {
  const std::vector<float> samples = converter_->resampleSampleBuffer(sampleBuffer);
  write(samples, atTime);
}

std::optional<AudioStream::Chunk> AudioStream::readChunkIfAvailable() {
  if (!hasNewChunk()) return std::nullopt;
  std::unique_lock lock(mutex_);
  const std::int64_t size = temporaryChunkSize_;
  if (writeIndex_ < size) return std::nullopt;  // another reader took it meanwhile
  Chunk chunk;
  // Cuts from the buffer's start. A full chunk then drops one skip; a ramp-up chunk keeps
  // everything, and the next one is a skip longer.
  if (chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip) {
    chunk = {std::vector<float>(buffer_.begin(), buffer_.begin() + size), bufferStartTime_};
    if (size == chunkSize_) {
      dropOldest(skipSize_);
    } else {
      temporaryChunkSize_ = std::min(chunkSize_, size + skipSize_);
    }
  } else {
    // Takes the newest `size` samples. After a full chunk only chunk − skip samples stay, so the
    // next needs skipSize_ new ones.
    const std::int64_t begin = writeIndex_ - size;
    chunk = {std::vector<float>(buffer_.begin() + begin, buffer_.begin() + writeIndex_),
             bufferStartTime_ + static_cast<double>(begin) / sampleRate_};
    if (size == chunkSize_) {
      dropOldest(writeIndex_ - (chunkSize_ - skipSize_));
    } else {
      temporaryChunkSize_ = std::min(chunkSize_, size + skipSize_);
    }
  }
  return chunk;
}

}  // namespace VoxLattice
